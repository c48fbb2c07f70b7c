// The gemmlowp backend on the portrait network's shapes: its convolutions on
// the network's uint8 layers (im2col plus a gemmlowp GEMM with the
// fixed-point output pipeline, the 1x1 path without the column matrix, our
// depthwise layer) at 1, 2 and 4 GEMM threads, in GMAC/s, and its bilinear
// resize (the four resizes the quantised backend runs through it), in GB/s.
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_shapes.h"
#include "lowp_ops.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

// The workspace is declared before the tensors, and members are constructed in declaration order,
// so ws exists before each tensor is built against &ws.
struct Layer {
  _workspace_ ws;
  conv_geometry g;
  _vtensor_ in, out, weight, bias;
  opp_conv param{};

  // The weight is out_c x (in_c/group) x kh x kw, so a grouped or depthwise layer gets a smaller
  // weight.
  Layer(const bench::conv_shape& s, int threads)
      : g(s.geometry()),
        in(&ws, 1, g.in_c, g.in_h, g.in_w),
        out(&ws, 1, g.out_c, g.out_h, g.out_w),
        weight(&ws, g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w),
        bias(&ws, 1, g.out_c, 1, 1),
        param(s.record()) {
    // The thread count is set before impl_lowp_nhwc, so whatever that call reads from ws sees it.
    ws.nthread = threads;
    impl_lowp_nhwc(&ws);
    fill(&in, 0.02f, 12);
    fill(&weight, 0.01f, 130);
    out.set_next_quant(0, 0, 0.05f, 128);
    int32_t* b = bias.i32_data(LAYOUT_NCHW, true);
    // Bias values run from -100 to 99; for example i = 3 gives 111 - 100 = 11.
    for (int i = 0; i < g.out_c; ++i) b[i] = (i * 37) % 200 - 100;
    bias.kind = KIND_HOST_I32;
    // One call with prepare_run set happens outside the timing; the timed calls then run with it
    // cleared.
    ws.prepare_run = true;
    lowp_ops_conv_nhwc("bench", &ws, &in, &out, &weight, &bias, &param);
    ws.prepare_run = false;
  }
  ~Layer() { lowp_uninit(&ws); }

  // The seed is 7 plus the element count, so tensors of different sizes get different bytes; the
  // data is written as NHWC uint8.
  static void fill(_vtensor_* t, float scale, int zp) {
    t->set_quant(0, 0, scale, zp);
    const auto v = bench::random_u8(t->count(), 7u + t->count());
    uint8_t* p = t->u8_data(LAYOUT_NHWC, true);
    std::copy(v.begin(), v.end(), p);
  }
};

void bm_conv(benchmark::State& state, bench::conv_shape s) {
  // range(0) is the thread count that Arg supplies at registration.
  Layer l(s, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (lowp_ops_conv_nhwc("bench", &l.ws, &l.in, &l.out, &l.weight, &l.bias, &l.param) != 0) {
      state.SkipWithError("convolution failed");
      break;
    }
  }
  // Reported as a rate in GMAC/s from the shape's multiply-accumulate count.
  bench::report_rate(state, bench::rate::gmac, s.macs());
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
  // Square planes at one thread, with input and output in the same channel count.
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
  // Every element is one uint8, so the bytes moved are the input count plus the output count.
  bench::report_rate(state, bench::rate::gbyte, int64_t(in.count()) + out.count());
}

// The lambda runs once at static initialisation, which registers everything before main.
const int kRegistered = [] {
  for (const bench::conv_shape& s : bench::kPortraitConvs) {
    // Shapes with float weights are left out, because this backend's layers take uint8 weights.
    if (s.float_weights) continue;
    benchmark::RegisterBenchmark(("lowp_conv_nhwc/" + s.name()).c_str(), bm_conv, s)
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
