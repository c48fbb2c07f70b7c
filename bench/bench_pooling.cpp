// Max and average pooling of every CPU backend on the portrait network's
// pooling layers (5x5 windows, stride 1, pads 2), through the entries as a
// network calls them, at 1 and 4 threads. Counters: GB/s read plus written.
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_engine.h"
#include "bench_shapes.h"
#include "copt_ops.h"
#include "lowp_ops.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

using maxpool_fn = int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, _vtensor_*, const opp_pooling*);
using avgpool_fn = int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, const opp_pooling*);

enum class family { copt, qopt, lowp };

// One row per pooling backend: the family picks the workspace set-up, layout is the order the
// tensors are filled in, uint8 selects quantised data, and max and avg are the two entries under
// test.
struct backend {
  const char* name;
  family f;
  int layout;
  bool uint8;
  maxpool_fn max;
  avgpool_fn avg;
};

// Lower-case names are the NCHW entries and upper-case names the NHWC ones; QOPT has only an NHWC
// row.
const backend kBackends[] = {
    {"copt", family::copt, LAYOUT_NCHW, false, copt_ops_maxpooling_nchw, copt_ops_avgpooling_nchw},
    {"COPT", family::copt, LAYOUT_NHWC, false, copt_ops_maxpooling_nhwc, copt_ops_avgpooling_nhwc},
    {"QOPT", family::qopt, LAYOUT_NHWC, true, qopt_ops_maxpooling_nhwc, qopt_ops_avgpooling_nhwc},
    {"lowp", family::lowp, LAYOUT_NCHW, true, lowp_ops_maxpooling, lowp_ops_avgpooling},
    {"LOWP", family::lowp, LAYOUT_NHWC, true, lowp_ops_maxpooling_nhwc, lowp_ops_avgpooling_nhwc},
};

// A workspace with the backend registered as its tests do.
class backend_ws {
 public:
  // The copt family gets an engine workspace built with filter "copt|COPT", and ws_ is pointed at
  // it; the other families register straight into own_, qopt with NHWC only and lowp with both
  // layouts.
  backend_ws(const backend& b, int threads) : f_(b.f) {
    if (f_ == family::copt) {
      engine_ = std::make_unique<bench::engine_ws>("copt|COPT", threads);
      ws_ = &engine_->ws;
      return;
    }
    own_.nthread = threads;
    if (f_ == family::qopt) {
      impl_qopt_nhwc(&own_);
    } else {
      impl_lowp_nchw(&own_);
      impl_lowp_nhwc(&own_);
    }
  }
  // Only lowp is torn down here; the engine workspace is released by its unique_ptr.
  ~backend_ws() {
    if (f_ == family::lowp) lowp_uninit(&own_);
  }
  // ws_ may point at this object's own_, so a copy would point into the original.
  backend_ws(const backend_ws&) = delete;
  backend_ws& operator=(const backend_ws&) = delete;
  _workspace_* ws() { return ws_; }

 private:
  family f_;
  std::unique_ptr<bench::engine_ws> engine_;
  _workspace_ own_;
  _workspace_* ws_ = &own_;
};

void fill(const backend& b, _vtensor_* t, uint32_t seed) {
  if (b.uint8) {
    t->set_quant(0, 0, 0.05f, 10);
    const auto v = bench::random_u8(static_cast<size_t>(t->count()), seed);
    std::copy(v.begin(), v.end(), t->u8_data(b.layout, true));
  } else {
    const auto v = bench::random_f32(static_cast<size_t>(t->count()), seed, -4.0f, 4.0f);
    std::copy(v.begin(), v.end(), t->f32_data(b.layout, true));
  }
}

void BM_pool(benchmark::State& state, backend b, bench::pool_shape s, bool average) {
  backend_ws w(b, static_cast<int>(state.range(0)));
  const pool_geometry g = s.geometry();
  _vtensor_ in(w.ws(), 1, g.channels, g.in_h, g.in_w), out(w.ws(), 1, g.channels, g.out_h, g.out_w);
  fill(b, &in, 11);
  // The uint8 output gets the same quantisation parameters as the input.
  if (b.uint8) out.set_next_quant(0, 0, 0.05f, 10);
  const opp_pooling p = s.record();
  for (auto _ : state) {
    const int r =
        average ? b.avg("pool", w.ws(), &in, &out, &p) : b.max("pool", w.ws(), &in, &out, nullptr, &p);
    if (r != 0) {
      state.SkipWithError("pooling refused the layer");
      break;
    }
  }
  // Bytes per iteration are input plus output: for 16x32x32 in float that is (16384 + 16384) * 4 =
  // 131072.
  const int64_t element = b.uint8 ? 1 : 4;
  bench::report_rate(state, bench::rate::gbyte, (int64_t(in.count()) + out.count()) * element);
}

// Runs at static initialisation and registers 2 kinds x 5 backends x 4 shapes = 40 benchmarks,
// e.g. "maxpool/QOPT/16x32x32_k5s1", each at 1 and 4 threads with an added "min" statistic.
const int kRegistered = [] {
  for (bool average : {false, true}) {
    for (const backend& b : kBackends) {
      for (const bench::pool_shape& s : bench::kPortraitPools) {
        const std::string name = std::string(average ? "avgpool/" : "maxpool/") + b.name + "/" + s.name();
        benchmark::RegisterBenchmark(name.c_str(), BM_pool, b, s, average)
            ->ArgName("threads")
            ->Arg(1)
            ->Arg(4)
            ->UseRealTime()
            ->ComputeStatistics("min", bench::least);
      }
    }
  }
  return 0;
}();

}  // namespace
