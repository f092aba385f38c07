# One build tree per sanitizer family: address+undefined (also hosts the
# fuzz targets, which need clang) and thread (for the threaded code).
if(HELMSPIRE_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                 -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Coverage instrumentation so fuzz targets linked in this tree are guided
    # through the library code as well as their own.
    list(APPEND _san_flags -fsanitize=fuzzer-no-link)
    set(HELMSPIRE_FUZZING ON)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=address,undefined)
elseif(HELMSPIRE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HELMSPIRE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HELMSPIRE_SANITIZE must be empty, 'address' or 'thread'")
endif()
