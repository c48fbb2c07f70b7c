// Instructions executed per MAC on AArch64, counted under qemu-aarch64 by the
// plugin tools/qemu_insn_count.c (run it with `make bench-aarch64-count`):
// the QOPT convolution through its entry, one thread, beside gemmlowp's GEMM
// on the same work (im2col not counted), on the portrait network's layers;
// with --frame also the whole portrait frame, one thread.
//   count_insn [--calls N] [--frame]
// Each figure is the count of 2N calls minus the count of N calls, over N:
// reading the totals and any per-batch set-up cancel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "networks.h"
#include "op_traits.h"
#include "portrait_input.h"
#include "qconv_layer.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

struct counts {
  double insns = 0, loads = 0, stores = 0;
};

const char* count_file = nullptr;

// The plugin's running totals: the marker makes it write them to count_file.
bool read_counts(counts* c) {
#if defined(__aarch64__)
  __asm__ volatile("hint #126" ::: "memory");
#endif
  const int fd = open(count_file, O_RDONLY);
  if (fd < 0) return false;
  char line[96] = {};
  const ssize_t n = pread(fd, line, sizeof line - 1, 0);
  close(fd);
  unsigned long long i = 0, l = 0, s = 0;
  if (n <= 0 || std::sscanf(line, "%llu %llu %llu", &i, &l, &s) != 3) return false;
  c->insns = static_cast<double>(i);
  c->loads = static_cast<double>(l);
  c->stores = static_cast<double>(s);
  return true;
}

template <class Call>
bool per_call(Call&& call, int n, counts* out) {
  counts a, b, c;
  if (!read_counts(&a)) return false;
  for (int i = 0; i < n; ++i) call();
  if (!read_counts(&b)) return false;
  for (int i = 0; i < 2 * n; ++i) call();
  if (!read_counts(&c)) return false;
  out->insns = ((c.insns - b.insns) - (b.insns - a.insns)) / n;
  out->loads = ((c.loads - b.loads) - (b.loads - a.loads)) / n;
  out->stores = ((c.stores - b.stores) - (b.stores - a.stores)) / n;
  return true;
}

const bench::qconv_shape kShapes[] = {
    {"3x3 16->16 32x32", 16, 32, 16, 3, 1, false}, {"3x3 32->32 16x16", 32, 16, 32, 3, 1, false},
    {"1x1 8->48 32x32", 8, 32, 48, 1, 1, false},   {"1x1 112->1280 4x4", 112, 4, 1280, 1, 1, false},
    {"dw 3x3 48ch 32x32", 48, 32, 48, 3, 1, true},
};

int count_layers(int calls) {
  std::printf("%-19s %9s | %-24s | %-24s | %s\n", "", "", "QOPT per MAC", "gemmlowp GEMM per MAC",
              "insn ratio");
  std::printf("%-19s %9s | %10s %6s %6s | %10s %6s %6s | %s\n", "layer", "MACs", "insn", "loads", "stores",
              "insn", "loads", "stores", "QOPT/gemmlowp");
  for (const bench::qconv_shape& s : kShapes) {
    bench::qconv_layer ql(s);
    bench::qopt_conv_call qopt(ql, 1);
    int status = qopt.run();
    counts q;
    if (status != 0 || !per_call([&] { status |= qopt.run(); }, calls, &q) || status != 0) {
      std::fprintf(stderr, "count_insn: %s: QOPT failed (status %d) or no counts\n", s.name, status);
      return 1;
    }
    const double macs = static_cast<double>(ql.macs());
    std::printf("%-19s %9.0f | %10.2f %6.2f %6.2f |", s.name, macs, q.insns / macs, q.loads / macs,
                q.stores / macs);
    if (s.depthwise) {
      std::printf(" %24s | %s\n", "-", "-");
      continue;
    }
    bench::qconv_layer gl(s);
    bench::gemmlowp_conv_call gemm(gl, 1);
    gemm.im2col();
    gemm.gemm();
    counts g;
    if (!per_call([&] { gemm.gemm(); }, calls, &g)) return 1;
    std::printf(" %10.2f %6.2f %6.2f | %5.2f\n", g.insns / macs, g.loads / macs, g.stores / macs,
                q.insns / g.insns);
  }
  return 0;
}

int count_frame() {
  _workspace_ ws;
  impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", 1, nullptr, 0, 0);
  impl_net_init(&ws);
  std::vector<uint8_t> rgb = bench::portrait_test_frame();
  ws.inputs[0].bind_u8(rgb.data(), 1, 3, PORTRAIT_INPUT_SIZE, PORTRAIT_INPUT_SIZE);
  // A frame returns 1 when every layer ran.
  bool ran = impl_run(&ws) == 1;
  counts f;
  const bool counted = per_call([&] { ran = impl_run(&ws) == 1 && ran; }, 1, &f);
  impl_net_uninit(&ws);
  impl_uninit(&ws);
  if (!counted || !ran) {
    std::fprintf(stderr, "count_insn: the portrait frame failed or no counts\n");
    return 1;
  }
  std::printf("portrait frame, 1 thread: %.1f M instructions, %.1f M loads, %.1f M stores\n", f.insns * 1e-6,
              f.loads * 1e-6, f.stores * 1e-6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1;
  bool frame = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--frame") == 0) {
      frame = true;
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--frame]\n", argv[0]);
      return 2;
    }
  }
  count_file = std::getenv("KVT_INSN_COUNT_FILE");
#if !defined(__aarch64__)
  count_file = nullptr;
#endif
  if (!count_file || calls < 1) {
    std::fprintf(stderr, "count_insn: an AArch64 program for tools/bench-aarch64-count.sh, calls >= 1\n");
    return 2;
  }
  const int status = count_layers(calls);
  return status != 0 || !frame ? status : count_frame();
}
