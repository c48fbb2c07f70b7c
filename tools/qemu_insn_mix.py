#!/usr/bin/env python3
"""Instructions executed per function of an AArch64 program run under qemu-user,
with how many were NEON (vector) and how many scalar floating point: shows that
a kernel runs its vector path on the target and what it costs per output.
The benchmarks build for AArch64 with Debian's libbenchmark-dev:arm64 (not
installed by the project's scripts):

  cmake -S . -B build-aarch64-bench -G Ninja -DKVT_BUILD_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-aarch64-linux-gnu.cmake
  cmake --build build-aarch64-bench --target benches

  QEMU_LD_PREFIX=/usr/aarch64-linux-gnu \\
  QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \\
  qemu-aarch64 -d in_asm,exec,nochain -D trace.log \\
      build-aarch64-bench/bench/bench_copt_conv --benchmark_filter='^dispatch/pw_8to48_64x64/1/' \\
      --benchmark_min_time=0
  tools/qemu_insn_mix.py trace.log [rows]

With --benchmark_min_time=0 a benchmark runs one iteration. Functions of shared
libraries show as '?': qemu names only the main program's symbols.
"""
import collections
import re
import sys

VECTOR_ARG = re.compile(r"\bv\d+\.(16b|8b|8h|4h|4s|2s|2d|b|h|s|d)\b|\bq\d+\b")
VECTOR_MNEMONIC = ("ld1", "ld2", "ld3", "ld4", "st1", "st2", "st3", "st4")
SCALAR_FP = re.compile(
    r"^(fadd|fsub|fmul|fmadd|fmsub|fnmadd|fnmsub|fdiv|fmax|fmin|fmaxnm|fminnm|fcvt\w*|scvtf|ucvtf|"
    r"fcmp|fcsel|fabs|fneg|fsqrt)$")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    blocks = {}  # start address -> (function, instructions, vector, scalar fp)
    totals = collections.defaultdict(lambda: [0, 0, 0])
    block = None
    with open(sys.argv[1], errors="replace") as log:
        for line in log:
            if line.startswith("Trace "):
                # Trace 0: 0x... [flags/pc/...] symbol
                pc = int(line.split("[", 1)[1].split("/")[1], 16)
                known = blocks.get(pc)
                if known:
                    t = totals[known[0]]
                    t[0] += known[1]
                    t[1] += known[2]
                    t[2] += known[3]
            elif line.startswith("IN:"):
                block = [line[3:].strip() or "?", None, 0, 0, 0]
            elif block is not None and line.startswith("0x"):
                parts = line.split(None, 3)
                if block[1] is None:
                    block[1] = int(parts[0].rstrip(":"), 16)
                mnemonic = parts[2] if len(parts) > 2 else ""
                args = parts[3] if len(parts) > 3 else ""
                block[2] += 1
                if VECTOR_ARG.search(args) or mnemonic.startswith(VECTOR_MNEMONIC):
                    block[3] += 1
                elif SCALAR_FP.match(mnemonic):
                    block[4] += 1
            elif block is not None and not line.strip():
                if block[1] is not None:
                    blocks[block[1]] = tuple(block[:1] + block[2:])
                block = None
    print(f"{'instructions':>13} {'neon':>11} {'scalar fp':>10}  function")
    for name, t in sorted(totals.items(), key=lambda kv: -kv[1][0])[:rows]:
        print(f"{t[0]:13d} {t[1]:11d} {t[2]:10d}  {name}")


if __name__ == "__main__":
    main()
