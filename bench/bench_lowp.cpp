// The gemmlowp backend on the portrait network's shapes: its convolutions
// (im2col plus a gemmlowp GEMM with the fixed-point output pipeline, the 1x1
// path without the column matrix, our depthwise layer) at 1, 2 and 4 GEMM
// threads, and its bilinear resize (the four resizes the quantised backend
// runs through it). GMAC/s is the convolution's multiply-accumulates per second.
#include <string>
#include <vector>

#include "bench_common.h"
#include "lowp_ops.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

struct ConvShape {
  const char* what;
  int in_c, out_c, hw, k, stride, group;
};

const ConvShape kConvShapes[] = {
    {"3x3_16to16_32x32", 16, 16, 32, 3, 1, 1}, {"3x3_16to16_16x16", 16, 16, 16, 3, 1, 1},
    {"3x3_16to16_8x8", 16, 16, 8, 3, 1, 1},    {"3x3_32to32_4x4", 32, 32, 4, 3, 1, 1},
    {"1x1_16to96_32x32", 16, 96, 32, 1, 1, 1}, {"1x1_96to24_32x32", 96, 24, 32, 1, 1, 1},
    {"dw3x3_96_32x32", 96, 96, 32, 3, 1, 96},  {"dw3x3_144_16x16_s2", 144, 144, 32, 3, 2, 144},
};

struct Layer {
  _workspace_ ws;
  _vtensor_ in, out, weight, bias;
  opp_conv param{};
  int64_t macs = 0;

  Layer(const ConvShape& s, int threads)
      : in(&ws, 1, s.in_c, s.hw, s.hw),
        out(&ws, 1, s.out_c, (s.hw + 2 * (s.k / 2) - s.k) / s.stride + 1,
            (s.hw + 2 * (s.k / 2) - s.k) / s.stride + 1),
        weight(&ws, s.out_c, s.in_c / s.group, s.k, s.k),
        bias(&ws, 1, s.out_c, 1, 1) {
    ws.nthread = threads;
    impl_lowp_nhwc(&ws);
    param.kernel_h = param.kernel_w = s.k;
    param.pad_top = param.pad_left = param.pad_bottom = param.pad_right = s.k / 2;
    param.stride_h = param.stride_w = s.stride;
    param.dilation_h = param.dilation_w = 1;
    param.group = s.group;
    fill(&in, 0.02f, 12);
    fill(&weight, 0.01f, 130);
    out.set_next_quant(0, 0, 0.05f, 128);
    int32_t* b = bias.i32_data(LAYOUT_NCHW, true);
    for (int i = 0; i < s.out_c; ++i) b[i] = (i * 37) % 200 - 100;
    bias.kind = KIND_HOST_I32;
    macs = int64_t(out.count()) * (s.in_c / s.group) * s.k * s.k;
    ws.prepare_run = true;
    lowp_ops_conv_nhwc("bench", &ws, &in, &out, &weight, &bias, &param);
    ws.prepare_run = false;
  }
  ~Layer() { lowp_uninit(&ws); }

  static void fill(_vtensor_* t, float scale, int zp) {
    t->set_quant(0, 0, scale, zp);
    const auto v = bench::random_u8(t->count(), 7u + t->count());
    uint8_t* p = t->u8_data(LAYOUT_NHWC, true);
    std::copy(v.begin(), v.end(), p);
  }
};

void bm_conv(benchmark::State& state, ConvShape s) {
  Layer l(s, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (lowp_ops_conv_nhwc("bench", &l.ws, &l.in, &l.out, &l.weight, &l.bias, &l.param) != 0) {
      state.SkipWithError("convolution failed");
      break;
    }
  }
  state.counters["GMAC/s"] =
      benchmark::Counter(static_cast<double>(l.macs) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

struct ResizeShape {
  const char* what;
  int c, in_hw, out_hw;
};

const ResizeShape kResizeShapes[] = {{"16ch_4to8", 16, 4, 8},
                                     {"16ch_8to16", 16, 8, 16},
                                     {"16ch_16to32", 16, 16, 32},
                                     {"2ch_32to128", 2, 32, 128}};

void bm_resize(benchmark::State& state, ResizeShape s) {
  _workspace_ ws;
  ws.nthread = 1;
  _vtensor_ in(&ws, 1, s.c, s.in_hw, s.in_hw), out(&ws, 1, s.c, s.out_hw, s.out_hw);
  Layer::fill(&in, 0.05f, 10);
  out.set_next_quant(0, 0, 0.05f, 10);
  const opp_interp param{0};
  for (auto _ : state) {
    if (lowp_ops_interp_nhwc("bench", &ws, &in, &out, &param) != 0) {
      state.SkipWithError("resize failed");
      break;
    }
  }
  bench::set_throughput(state, out.count(), int64_t(in.count()) + out.count());
}

const int kRegistered = [] {
  for (const ConvShape& s : kConvShapes) {
    benchmark::RegisterBenchmark((std::string("lowp_conv_nhwc/") + s.what).c_str(), bm_conv, s)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->UseRealTime();
  }
  for (const ResizeShape& s : kResizeShapes)
    benchmark::RegisterBenchmark((std::string("lowp_interp_nhwc/") + s.what).c_str(), bm_resize, s);
  return 0;
}();

}  // namespace
