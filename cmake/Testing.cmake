# helmspire_add_gtest(<name> SOURCES ... LIBRARIES ... [THREADED] [WRAPPER program])
#
# One GoogleTest program whose cases CTest discovers. THREADED marks code
# that runs threads: such programs also join the `threaded_tests` target and
# carry the `threads` label, which the ThreadSanitizer build runs. WRAPPER
# runs the program (discovery included) under another, such as
# umockdev-wrapper for emulated USB.
find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()

function(helmspire_add_gtest name)
  cmake_parse_arguments(arg "THREADED" "WRAPPER" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  if(arg_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${arg_WRAPPER})
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} test_support GTest::gmock GTest::gtest_main)
  set(label unit)
  if(arg_THREADED)
    set(label threads)
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()
