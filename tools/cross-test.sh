#!/usr/bin/env bash
# Cross-builds the tests for an ARM target with the real <arm_neon.h> and runs
# them under qemu-user through CTest.
#   tools/cross-test.sh aarch64 [build-dir]  every test folder but the 32-bit
#                                            tuning libraries' (default
#                                            build-aarch64-clang, or build-aarch64
#                                            with COMPILER=gcc)
#   tools/cross-test.sh armhf [build-dir]    the tuning libraries as ARMv7 Thumb-2,
#                                            then their Thumb and export check
#                                            (default build-armhf)
# Tests that need an OpenCL device skip themselves: no device exists under qemu.
# JOBS sets the parallel build and test jobs (default: all cores).
# COMPILER=clang|gcc picks the AArch64 compiler: Clang by default, as the
# phones build; the 32-bit tuning libraries build with GCC.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
case $target in
  aarch64)
    triple=aarch64-linux-gnu
    qemu=qemu-aarch64
    # The emulator runs the target's threads with the build machine's stronger
    # memory ordering, so the pool's hand-over stress shows nothing here that
    # the native and ThreadSanitizer runs do not, at a minute and more of CI.
    skip_tests='^ThreadPool\.StressAlternatingTaskCounts'
    project_args=(-DKVT_SKIP_TEST_DIRS=sensor_tuning)
    compiler=${COMPILER:-clang} ;;
  armhf)
    triple=arm-linux-gnueabihf
    qemu=qemu-arm
    skip_tests=
    project_args=("-DKVT_ONLY_DIRS=android_log;camera_hal;sensor_tuning" -DKVT_TEST_DIRS=sensor_tuning)
    compiler=${COMPILER:-gcc} ;;
  *)
    echo "usage: $0 aarch64|armhf [build-dir]" >&2
    exit 2 ;;
esac
case $target/$compiler in
  */gcc) toolchain=$root/cmake/toolchain-$triple.cmake
         default_build=build-$target ;;
  aarch64/clang) toolchain=$root/cmake/toolchain-$triple-clang.cmake
                 default_build=build-$target-clang ;;
  *)
    echo "$0: COMPILER=$compiler is not built for $target (aarch64: clang or gcc; armhf: gcc)" >&2
    exit 2 ;;
esac
build=${2:-$default_build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
jobs=${JOBS:-$(nproc)}

bash "$root/tools/install-deps.sh"
bash "$root/tools/install-cross-deps.sh" "$target"

# Cross builds carry no debug information: it only slows the compiler and the linker here.
common_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
if command -v ccache >/dev/null; then
  common_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# GoogleTest from Debian's sources, built once per build tree; no test uses
# GoogleMock yet (BUILD_GMOCK=ON here once one does).
gtest=$build/googletest
if [ ! -f "$gtest/installed" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest-build" "${common_args[@]}" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$build/googletest-build" -j "$jobs"
  cmake --install "$build/googletest-build" >/dev/null
  touch "$gtest/installed"
fi

cmake -S "$root" -B "$build" "${common_args[@]}" -DCMAKE_PREFIX_PATH="$gtest" \
  -DKVT_BUILD_BENCH=OFF -DKVT_WERROR=ON "${project_args[@]}"
cmake --build "$build" -j "$jobs" --target kvt_tests

# A test program that starts another one (a death test re-executing itself)
# goes through the emulator, which takes its settings from the environment.
shim=$build/qemu_exec_shim.so
"$triple-gcc" -std=c11 -O2 -Wall -Wextra -Werror -fPIC -shared "$root/tools/qemu_exec_shim.c" -ldl -o "$shim"
export KVT_QEMU
KVT_QEMU=$(command -v "$qemu")
export QEMU_LD_PREFIX=/usr/$triple
export QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/$triple/lib,LD_PRELOAD=$shim
# An OpenCL loader finds no driver for the target here; keep it from trying the build machine's.
mkdir -p "$build/no-opencl-vendors"
export OCL_ICD_VENDORS=$build/no-opencl-vendors
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 ${skip_tests:+-E "$skip_tests"}

if [ "$target" = armhf ]; then
  bash "$root/tools/check-tuning-arm32.sh" "$build"
fi
