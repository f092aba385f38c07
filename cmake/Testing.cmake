# helmspire_add_gtest(<name> SOURCES ... LIBRARIES ... [THREADED] [WRAPPER program])
#
# One GoogleTest program whose cases CTest discovers. THREADED marks code
# that runs threads: such programs also join the `threaded_tests` target and
# carry the `threads` label, which the ThreadSanitizer build runs. WRAPPER
# runs the program (discovery included) under another, such as
# umockdev-wrapper for emulated USB.
#
# In a cross build the programs run under the toolchain's emulator; those
# that need a WRAPPER (a network namespace, emulated USB) are neither built
# by default nor registered. `emulated_tests` builds the others.
find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
  add_custom_target(emulated_tests)
endif()

function(helmspire_add_gtest name)
  cmake_parse_arguments(arg "THREADED" "WRAPPER" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} test_support GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING AND arg_WRAPPER)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(arg_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${arg_WRAPPER})
  else()
    add_dependencies(emulated_tests ${name})
  endif()
  set(label unit)
  if(arg_THREADED)
    set(label threads)
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()

# helmspire_test_launcher(<variable> <target>): how a test starts one of the
# project's programs: the program itself, or in a cross build a script that
# runs it under the toolchain's emulator.
function(helmspire_test_launcher variable target)
  set(launch "$<TARGET_FILE:${target}>")
  if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    set(launch "${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated")
    file(GENERATE OUTPUT ${launch}
         CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(${variable} "${launch}" PARENT_SCOPE)
endfunction()
