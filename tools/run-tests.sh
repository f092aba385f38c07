#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: once in a
# normal build, once under AddressSanitizer + UndefinedBehaviorSanitizer
# (with the fuzz targets, run briefly from their seeds), the threaded code
# once more under ThreadSanitizer, and a 32-bit ARM (armhf) cross build
# whose tests run under qemu-arm, with the armhf tool updating a simulated
# module. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --armhf
jobs=$(nproc)

echo "== normal build"
tools/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
tools/build.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHELMSPIRE_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (threaded code)"
cmake -S . -B build/tsan -G Ninja -DHELMSPIRE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHELMSPIRE_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== armhf cross build, tests under qemu-arm"
tools/armhf-sysroot.sh build/armhf-sysroot
cmake -S . -B build/armhf -G Ninja -DHELMSPIRE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" -DHELMSPIRE_ARMHF_SYSROOT="$PWD/build/armhf-sysroot" >/dev/null
cmake --build build/armhf -j "$jobs" --target emulated_tests updater
ctest --test-dir build/armhf --output-on-failure -j "$jobs"
tools/run-in-netns.sh tools/armhf-tool-check.sh build/release build/armhf build/armhf-sysroot
