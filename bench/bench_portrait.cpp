// The whole portrait network as the API runs it (filter "COPT|QOPT", the
// embedded weights), from the bound 128x128 input to the 2x128x128 scores,
// at 1, 2 and 4 engine threads. Besides the frame time: the kernels' own
// time from the engine's per-layer profile, the share of the 86 dense 3x3
// convolutions, and the engine's cost per layer (frame time minus kernel
// time over the 324 calls).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "networks.h"
#include "op_traits.h"
#include "portrait_graph.h"
#include "portrait_input.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

bool backends_ready(const _workspace_* ws) {
  return zest_find<OP_CONV>(ws, PORTRAIT_FLOAT_IMPL) && zest_find<OP_CONV>(ws, PORTRAIT_QUANT_IMPL) &&
         zest_find<OP_DATA>(ws, PORTRAIT_FLOAT_IMPL) && zest_find<OP_MAXPOOLING>(ws, PORTRAIT_QUANT_IMPL) &&
         zest_find<OP_INTERP>(ws, PORTRAIT_QUANT_IMPL) && zest_find<OP_ESUM>(ws, PORTRAIT_QUANT_IMPL);
}

bool dense_3x3(const net_layer& l) {
  return l.op == NET_CONV && l.conv.kernel_h == 3 && l.conv.group == 1 && l.number > 19;
}

void BM_PortraitFrame(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  _workspace_ ws;
  impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", threads, nullptr, 0,
            0);
  if (!backends_ready(&ws)) {
    state.SkipWithError("float or quantised backend not built");
    impl_uninit(&ws);
    return;
  }
  impl_net_init(&ws);
  std::vector<uint8_t> rgb = bench::portrait_test_frame();
  ws.inputs[0].bind_u8(rgb.data(), 1, 3, PORTRAIT_INPUT_SIZE, PORTRAIT_INPUT_SIZE);
  impl_run(&ws);

  for (auto _ : state) impl_run(&ws);

  // The profile holds each layer's time of the last frame: take it frame by frame.
  const net_graph& g = portrait_graph();
  double frame_ms = 0, kernel_ms = 0, dense_ms = 0;
  const int frames = 5;
  for (int f = 0; f < frames; ++f) {
    const auto start = std::chrono::steady_clock::now();
    impl_run(&ws);
    frame_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const net_layer& l : g.layers) {
      const auto entry = ws.profile.find(l.name);
      if (entry == ws.profile.end()) continue;
      const auto cost = entry->second.cost.find(l.number <= 19 ? PORTRAIT_FLOAT_IMPL : PORTRAIT_QUANT_IMPL);
      if (cost == entry->second.cost.end()) continue;
      kernel_ms += cost->second;
      if (dense_3x3(l)) dense_ms += cost->second;
    }
  }
  double macs = 0;
  for (const net_layer& l : g.layers) {
    if (l.op != NET_CONV) continue;
    const _vtensor_& out = ws.blobs[static_cast<size_t>(l.output)];
    const _vtensor_* w = ws.weights[static_cast<size_t>(l.weight)];
    macs += static_cast<double>(out.n) * out.c * out.h * out.w * w->c * w->h * w->w;
  }
  state.counters["frame_ms"] = frame_ms / frames;
  state.counters["kernels_ms"] = kernel_ms / frames;
  state.counters["dense3x3_share"] = kernel_ms > 0 ? dense_ms / kernel_ms : 0;
  state.counters["engine_us_per_layer"] = (frame_ms - kernel_ms) * 1000.0 / frames / g.layers.size();
  state.counters["GMAC/s"] =
      benchmark::Counter(macs * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["status"] = ws.status;
  impl_net_uninit(&ws);
  impl_uninit(&ws);
}
BENCHMARK(BM_PortraitFrame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
