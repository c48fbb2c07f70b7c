#!/usr/bin/env bash
# Cross-builds bench/count_insn for AArch64 (armv8-a) with GCC and with Clang
# and runs each under qemu-aarch64 with the instruction-counting plugin
# tools/qemu_insn_count.c: instructions, loads and stores per MAC of the QOPT
# convolutions and of gemmlowp's GEMM (both at the quantised kernels' level)
# on the portrait network's layers, one thread, and the portrait frame with
# where its instructions go. Each compiler's counts are held to the figures
# recorded in bench/count_insn_figures.txt: a count more than 2% above its
# figure fails (status 3), naming it; a missed goal is only reported.
#   tools/bench-aarch64-count.sh [--calls N] [--frame]
# COUNT_COMPILER=gcc|clang|both (default both).
# COUNT_UPDATE=1 records this run's figures in the table instead (after a
#   deliberate change; commit the table).
# COUNT_OPT=-O2 counts both sides at another level, in builds of their own,
#   beside the recorded project-level frame (not held to the table).
# COUNT_BUILD names the build folders: COUNT_BUILD for GCC, COUNT_BUILD-clang
# for Clang (default build-aarch64-count); existing AArch64 builds (the cross
# test builds of CI) are reused, building only count_insn's dependencies.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${COUNT_BUILD:-build-aarch64-count}
case $prefix in
  /*) ;;
  *) prefix=$root/$prefix ;;
esac
triple=aarch64-linux-gnu
figures=$root/bench/count_insn_figures.txt
compilers=${COUNT_COMPILER:-both}
[ "$compilers" = both ] && compilers="gcc clang"

bash "$root/tools/install-deps.sh"
bash "$root/tools/install-cross-deps.sh" aarch64

# The plugin is a library of the build machine, loaded by the emulator.
plugin_dir=$(mktemp -d)
trap 'rm -rf "$plugin_dir"' EXIT
plugin=$plugin_dir/libqemu_insn_count.so
cc -std=c11 -O2 -Wall -Wextra -Werror -fPIC -shared "$root/tools/qemu_insn_count.c" -o "$plugin"

run_args=(--figures "$figures")
[ "${COUNT_UPDATE:-0}" = 1 ] && run_args+=(--update)

status=0
for compiler in $compilers; do
  case $compiler in
    gcc) toolchain=toolchain-$triple.cmake; build=$prefix ;;
    clang) toolchain=toolchain-$triple-clang.cmake; build=$prefix-clang ;;
    *) echo "bench-aarch64-count: COUNT_COMPILER=$compiler: gcc, clang or both" >&2; exit 2 ;;
  esac
  level_args=()
  if [ -n "${COUNT_OPT:-}" ]; then
    build=$build$COUNT_OPT
    level_args=(-DKVT_KERNEL_OPT="$COUNT_OPT")
  fi
  if [ -f "$build/CMakeCache.txt" ]; then
    if ! grep -q "^CMAKE_TOOLCHAIN_FILE.*/$toolchain\$" "$build/CMakeCache.txt"; then
      echo "bench-aarch64-count: $build is not built with cmake/$toolchain; give another COUNT_BUILD" >&2
      exit 2
    fi
    args=(-DKVT_BUILD_BENCH=ON)
  else
    args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
          -DKVT_BUILD_TESTS=OFF -DKVT_BUILD_BENCH=ON -DKVT_WERROR=ON)
    if command -v ccache >/dev/null; then
      args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
  fi
  cmake -S "$root" -B "$build" "${args[@]}" "${level_args[@]}" >/dev/null
  cmake --build "$build" -j "${JOBS:-4}" --target count_insn

  # Which object file (named by backend and operator) defines each function:
  # the frame's instructions are summed by it.
  objects=$build/insn-function-files
  (cd "$build" && { find . -name '*.a' -not -path './googletest*'; echo bench/CMakeFiles/count_insn.dir/count_insn.cpp.o; } |
    xargs "$triple-nm" --defined-only -A |
    awk '$2 ~ /^[TtWw]$/ { n = split($1, p, ":"); f = p[n - 1]; sub(/.*\//, "", f); print f, $3 }') > "$objects"

  counts=$build/insn-counts
  syms=$build/insn-functions
  qemu-aarch64 -L /usr/$triple -E LD_LIBRARY_PATH=/usr/$triple/lib -E KVT_INSN_COUNT_FILE="$counts" \
    -plugin "$plugin,out=$counts,syms=$syms" "$build/bench/count_insn" "${run_args[@]}" \
    --symbols "$syms" --objects "$objects" "$@" || status=$?
done
exit $status
