# Cross build for 32-bit ARM (armhf) with Debian's cross compiler against
# the tree tools/armhf-sysroot.sh makes; programs run under qemu-arm.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DHELMSPIRE_ARMHF_SYSROOT=DIR ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes on every std::map or vector iterator passed by value that its
# ABI changed in GCC 7.1; nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT HELMSPIRE_ARMHF_SYSROOT)
  set(HELMSPIRE_ARMHF_SYSROOT "$ENV{HELMSPIRE_ARMHF_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${HELMSPIRE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
  message(FATAL_ERROR "HELMSPIRE_ARMHF_SYSROOT must name the tree tools/armhf-sysroot.sh made")
endif()
# try_compile projects see only the environment, not the cache.
set(ENV{HELMSPIRE_ARMHF_SYSROOT} "${HELMSPIRE_ARMHF_SYSROOT}")
set(CMAKE_SYSROOT "${HELMSPIRE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${HELMSPIRE_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${HELMSPIRE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${HELMSPIRE_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${HELMSPIRE_ARMHF_SYSROOT}")
