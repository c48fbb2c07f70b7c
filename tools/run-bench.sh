#!/usr/bin/env bash
# Builds the benchmark programs and runs each of them briefly, printing every
# figure. Once they are built the run takes about two minutes (115 s measured
# on a busy 8-core machine); building them first adds the build's own time.
#   tools/run-bench.sh [build-dir] [benchmark options...]
# build-dir defaults to build/ (relative paths are taken from the repository
# root); options such as --benchmark_filter=im2col go to every program.
# BENCH_MIN_TIME sets the seconds each benchmark runs for (default 0.05).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
min_time=${BENCH_MIN_TIME:-0.05}

# Configuring again is cheap and picks up bench/ in a tree configured before it existed.
cmake -S "$root" -B "$build" -G Ninja >/dev/null
if ! grep -q '^KVT_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "run-bench: $build is configured with KVT_BUILD_BENCH=OFF; give another build dir" >&2
  exit 2
fi
cmake --build "$build" --target benches

status=0
for prog in "$build"/bench/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  echo
  echo "== $(basename "$prog")"
  "$prog" --benchmark_min_time="$min_time" "$@" || status=1
done
exit $status
