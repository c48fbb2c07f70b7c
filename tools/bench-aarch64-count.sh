#!/usr/bin/env bash
# Cross-builds bench/count_insn for AArch64 (-O2, armv8-a) and runs it under
# qemu-aarch64 with the instruction-counting plugin tools/qemu_insn_count.c:
# instructions, loads and stores per MAC of the QOPT convolutions and of
# gemmlowp's GEMM on the portrait network's layers, one thread.
#   tools/bench-aarch64-count.sh [--calls N] [--frame]
# --frame adds the whole portrait frame in instructions (one thread).
# COUNT_BUILD sets the build folder (default build-aarch64-count); an existing
# AArch64 build (the cross test build of CI) is reused with its settings.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${COUNT_BUILD:-build-aarch64-count}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
triple=aarch64-linux-gnu

bash "$root/tools/install-cross-deps.sh" aarch64

if [ -f "$build/CMakeCache.txt" ]; then
  if ! grep -q "^CMAKE_TOOLCHAIN_FILE.*toolchain-$triple.cmake" "$build/CMakeCache.txt"; then
    echo "bench-aarch64-count: $build is not an AArch64 build; give another COUNT_BUILD" >&2
    exit 2
  fi
  args=(-DKVT_BUILD_BENCH=ON)
else
  args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$triple.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
        -DKVT_BUILD_TESTS=OFF -DKVT_BUILD_BENCH=ON -DKVT_WERROR=ON)
fi
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target count_insn

# The plugin is a library of the build machine, loaded by the emulator.
plugin=$build/libqemu_insn_count.so
cc -std=c11 -O2 -Wall -Wextra -Werror -fPIC -shared "$root/tools/qemu_insn_count.c" -o "$plugin"

counts=$build/insn-counts
qemu-aarch64 -L /usr/$triple -E LD_LIBRARY_PATH=/usr/$triple/lib -E KVT_INSN_COUNT_FILE="$counts" \
  -plugin "$plugin,out=$counts" "$build/bench/count_insn" "$@"
