// Float NHWC convolutions of the "COPT" backend on the portrait network's
// float layers (and its dense 3x3 layers, for the variants the float layers
// do not use), at 1, 2 and 4 threads, beside a naive loop and beside this
// machine's own limit: a register-resident loop of the same 4-lane fused
// multiply-adds, run on the same number of threads. Counters: GMAC/s and the
// thread count; a kernel's share of the limit is its GMAC/s per thread over
// the GMAC/s of "fma_limit_4lane/1".
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_engine.h"
#include "bench_shapes.h"
#include "geometry.h"
#include "copt_conv.h"
#include "workspace.h"
#include "zest_neon.h"

namespace {

// ---- The machine's limit -----------------------------------------------------------

// 8 independent chains of 4-lane FMAs, enough to cover the FMA latency;
// 4 * 8 * rounds multiply-accumulates.
float fma_loop(int64_t rounds) {
  // There are eight independent accumulators so that no FMA waits on the previous one's result; a
  // single chain would measure latency rather than throughput.
  float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  // Each FMA adds 0.999*0.001 = 0.000999, so after 2^20 rounds an accumulator only reaches about
  // 1047.6, which keeps every value finite and normal for the whole run.
  const float32x4_t x = vdupq_n_f32(0.999f), y = vdupq_n_f32(0.001f);
  for (int64_t i = 0; i < rounds; ++i) {
    a0 = vfmaq_f32(a0, x, y);
    a1 = vfmaq_f32(a1, x, y);
    a2 = vfmaq_f32(a2, x, y);
    a3 = vfmaq_f32(a3, x, y);
    a4 = vfmaq_f32(a4, x, y);
    a5 = vfmaq_f32(a5, x, y);
    a6 = vfmaq_f32(a6, x, y);
    a7 = vfmaq_f32(a7, x, y);
    // The empty asm marks all eight accumulators as read and rewritten each round, so the compiler
    // can neither collapse the loop into a single multiply nor drop any chain.
    __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7));
  }
  // All eight chains are summed and lane 0 is returned so that every FMA feeds the result and none
  // is dead code.
  const float32x4_t s = vaddq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)),
                                  vaddq_f32(vaddq_f32(a4, a5), vaddq_f32(a6, a7)));
  return vgetq_lane_f32(s, 0);
}

// Threads-1 extra threads and the calling thread each run fma_loop; threads are created and joined
// inside every iteration, so that cost is part of the timed work.
void BM_fma_limit(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int64_t kRounds = 1 << 20;
  for (auto _ : state) {
    std::vector<std::thread> others;
    // sink is atomic because several threads store into it at once; its value is never read.
    std::atomic<float> sink{0.0f};
    for (int t = 1; t < threads; ++t) others.emplace_back([&] { sink = fma_loop(kRounds); });
    benchmark::DoNotOptimize(fma_loop(kRounds));
    for (auto& t : others) t.join();
  }
  // Each thread does 2^20 rounds * 8 chains * 4 lanes = 33554432 MACs per iteration, hence kRounds
  // * 32 * threads.
  bench::report_rate(state, bench::rate::gmac, kRounds * 32 * threads);
  state.counters["threads"] = threads;
}

// ---- Layers ---------------------------------------------------------------------------

using bench::conv_shape;

// The float layers, and the dense 3x3 layers of the rest of the network.
bool measured(const conv_shape& s) { return s.float_weights || (s.kernel == 3 && !s.depthwise); }

// Input is NHWC, in_c*in_h*in_w floats; weights hold out_c*kh*kw*(in_c/group) values, all drawn
// from [-1, 1) with fixed seeds.
struct layer_data {
  conv_geometry g;
  std::vector<float> in, weight, bias, out;
  explicit layer_data(const conv_geometry& geo)
      : g(geo),
        in(bench::random_f32(size_t(g.in_c) * g.in_h * g.in_w, 1, -1.0f, 1.0f)),
        weight(bench::random_f32(size_t(g.out_c) * g.kernel_h * g.kernel_w * (g.in_c / g.group), 2, -1.0f,
                                 1.0f)),
        bias(bench::random_f32(size_t(g.out_c), 3, -1.0f, 1.0f)),
        out(size_t(g.out_c) * g.out_h * g.out_w) {}
  copt_conv_args args() {
    return copt_conv_args{g, in.data(), weight.data(), bias.data(), out.data(), 1, 6.0f};
  }
};

// The plain loop every variant is measured against (one thread).
void naive(layer_data& d) {
  const conv_geometry& g = d.g;
  // A single-channel input with group 1 takes the dense path; depthwise indexes channel o in both
  // the input and the [ky][kx][c] weights.
  const bool dw = g.group == g.in_c && g.in_c != 1;
  for (int y = 0; y < g.out_h; ++y)
    for (int x = 0; x < g.out_w; ++x)
      for (int o = 0; o < g.out_c; ++o) {
        float s = d.bias[o];
        for (int ky = 0; ky < g.kernel_h; ++ky)
          for (int kx = 0; kx < g.kernel_w; ++kx) {
            // Out-of-image taps are skipped, which amounts to zero padding; for example, with
            // stride 2 and pad_top 1, y = 0 and ky = 0 give iy = -1, which is dropped.
            const int iy = y * g.stride_h - g.pad_top + ky, ix = x * g.stride_w - g.pad_left + kx;
            if (iy < 0 || iy >= g.in_h || ix < 0 || ix >= g.in_w) continue;
            const float* px = d.in.data() + (int64_t(iy) * g.in_w + ix) * g.in_c;
            if (dw) {
              s += px[o] * d.weight[(ky * g.kernel_w + kx) * g.in_c + o];
            } else {
              // Dense weights are laid out [o][ky][kx][c], so one filter tap is in_c contiguous
              // floats matching the NHWC pixel.
              const float* f = d.weight.data() + ((int64_t(o) * g.kernel_h + ky) * g.kernel_w + kx) * g.in_c;
              for (int c = 0; c < g.in_c; ++c) s += px[c] * f[c];
            }
          }
        d.out[(int64_t(y) * g.out_w + x) * g.out_c + o] = s;
      }
}

using variant_fn = int (*)(_workspace_*, const copt_conv_args&);

void report(benchmark::State& state, const conv_shape& s, int threads) {
  bench::report_rate(state, bench::rate::gmac, s.macs());
  state.counters["threads"] = threads;
}

void BM_naive(benchmark::State& state, conv_shape s) {
  layer_data d(s.geometry());
  for (auto _ : state) {
    naive(d);
    benchmark::ClobberMemory();
  }
  report(state, s, 1);
}

// The untimed first call rejects layers the variant refuses (nonzero return) and keeps any work
// done only on a first call out of the timing.
void BM_variant(benchmark::State& state, conv_shape s, variant_fn fn) {
  const int threads = static_cast<int>(state.range(0));
  bench::engine_ws w("COPT", threads);
  layer_data d(s.geometry());
  const copt_conv_args a = d.args();
  if (fn(&w.ws, a) != 0) {
    state.SkipWithError("variant refused the layer");
    return;
  }
  for (auto _ : state) {
    // The return value is ignored here because the first call already checked it.
    fn(&w.ws, a);
    benchmark::ClobberMemory();
  }
  report(state, s, threads);
}

// Only one of v and dv matters per entry: depthwise selects dv for copt_depthwise_accepts,
// otherwise v goes to copt_conv_accepts.
struct variant {
  const char* name;
  variant_fn fn;
  copt_conv_variant v;
  bool depthwise;
  copt_depthwise_variant dv;
};

// The "dispatch" entry carries the generic enum, but serves() accepts it on every layer without
// consulting that enum.
const variant kVariants[] = {
    {"dispatch", copt_ops_conv_nhwc_run, copt_conv_variant::generic, false, {}},
    {"3x3_s2x2_ch3_packed_V4",
     copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4,
     copt_conv_variant::ch3_3x3_s2,
     false,
     {}},
    {"1x1_packed_V8_0",
     copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0,
     copt_conv_variant::conv1x1_packed_V8_0,
     false,
     {}},
    {"1x1_packed_V8_1",
     copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1,
     copt_conv_variant::conv1x1_packed_V8_1,
     false,
     {}},
    {"1x1_common", copt_ops_conv_nhwc_1x1_s1x1_common, copt_conv_variant::conv1x1_common, false, {}},
    {"1x1_V2", copt_ops_conv_nhwc_1x1_s1x1_V2, copt_conv_variant::conv1x1_V2, false, {}},
    {"3x3_s1x1_packed_V8",
     copt_ops_conv_nhwc_3x3_s1x1_packed_V8,
     copt_conv_variant::conv3x3_s1_packed_V8,
     false,
     {}},
    {"packed_V8", copt_ops_conv_nhwc_packed_V8, copt_conv_variant::packed_V8, false, {}},
    {"common_V4", copt_ops_conv_nhwc_common_V4, copt_conv_variant::common_V4, false, {}},
    {"generic", copt_ops_conv_nhwc_generic, copt_conv_variant::generic, false, {}},
    {"dw_3x3_s1x1_d8_V2",
     copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2,
     {},
     true,
     copt_depthwise_variant::s1_V2},
    {"dw_3x3_s1x1_d8", copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8, {}, true, copt_depthwise_variant::s1},
    {"dw_3x3_s2x2_d8", copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8, {}, true, copt_depthwise_variant::s2},
    {"dw_generic", copt_ops_depthwiseconv_nhwc_generic, {}, true, copt_depthwise_variant::generic},
};

bool serves(const variant& v, const conv_geometry& g) {
  if (v.fn == copt_ops_conv_nhwc_run) return true;
  if (v.depthwise) return copt_depthwise_accepts(v.dv, g, true);
  // The generic kernels on the portrait's own layers only, beside their fast variants.
  return copt_conv_accepts(v.v, g, true) && !g.depthwise();
}

int register_all() {
  // Besides the mean, every repetition set also reports a "min" statistic computed by
  // bench::least.
  benchmark::RegisterBenchmark("fma_limit_4lane", BM_fma_limit)
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->UseRealTime()
      ->ComputeStatistics("min", bench::least);
  for (const conv_shape& s : bench::kPortraitConvs) {
    // Only the float-weight layers and the dense (non-depthwise) 3x3 layers are measured.
    if (!measured(s)) continue;
    const conv_geometry g = s.geometry();
    // The naive loop gets no thread argument and always runs on one thread.
    benchmark::RegisterBenchmark(("naive/" + s.name()).c_str(), BM_naive, s);
    for (const variant& v : kVariants) {
      if (!serves(v, g)) continue;
      // Names take the form "<variant>/<shape>", and the framework appends the thread count
      // argument, for example "/2".
      benchmark::RegisterBenchmark((std::string(v.name) + "/" + s.name()).c_str(), BM_variant, s, v.fn)
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->UseRealTime()
          ->ComputeStatistics("min", bench::least);
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace
