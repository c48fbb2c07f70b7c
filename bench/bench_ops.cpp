// Front-end dispatch overhead: one ops_* call through a registered no-op
// implementation (id lookup, timing, profile record), against calling the
// same no-op through a plain function pointer. frame324 scales the per-call
// time to one frame of a 324-layer network.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "ops.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

constexpr int kLayers = 324;
constexpr int kImpl = 28;

int noop_unary(const char*, _workspace_*, _vtensor_*, _vtensor_*) { return 0; }
int noop_conv(const char*, _workspace_*, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*, const opp_conv*) {
  return 0;
}
int noop_multi(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*) { return 0; }

void set_frame_counter(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["frame324"] = benchmark::Counter(
      1.0 / kLayers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A workspace as a loaded network leaves it: no-ops registered, and with
// `pinned` every layer has its own selection entry.
struct Net {
  _workspace_ ws;
  _vtensor_ in{&ws, 1, 64, 56, 56}, out{&ws, 1, 64, 56, 56}, weight{&ws, 64, 64, 3, 3},
      bias{&ws, 1, 64, 1, 1};
  std::vector<_vtensor_*> inputs{&in, &out};
  opp_conv conv{};
  std::vector<std::string> names;

  explicit Net(bool pinned) {
    ws.default_impl = kImpl;
    zest_register<OP_RELU>(&ws, kImpl, &noop_unary);
    zest_register<OP_CONV>(&ws, kImpl, &noop_conv);
    zest_register<OP_ESUM>(&ws, kImpl, &noop_multi);
    for (int i = 0; i < kLayers; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "layer%03d", i);
      names.push_back(name);
      if (pinned) ws.layer_impl[name] = kImpl;
    }
  }
};

void bm_direct(benchmark::State& state) {
  Net net(false);
  OPS_UNARY_FUNC fn = &noop_unary;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn);
    benchmark::DoNotOptimize(fn(net.names[i].c_str(), &net.ws, &net.in, &net.out));
    i = i + 1 == kLayers ? 0 : i + 1;
  }
  set_frame_counter(state);
}

template <typename Call>
void run_layers(benchmark::State& state, Net& net, Call&& call) {
  // One frame first, so the per-layer profile entries exist as in steady state.
  for (int i = 0; i < kLayers; ++i) call(net.names[i].c_str());
  int i = 0;
  for (auto _ : state) {
    if (call(net.names[i].c_str()) != 0) {
      state.SkipWithError("dispatch failed");
      break;
    }
    i = i + 1 == kLayers ? 0 : i + 1;
  }
  set_frame_counter(state);
}

void bm_relu(benchmark::State& state, bool pinned) {
  Net net(pinned);
  run_layers(state, net, [&](const char* n) { return ops_relu(n, &net.ws, &net.in, &net.out); });
}

void bm_conv(benchmark::State& state, bool pinned) {
  Net net(pinned);
  run_layers(state, net, [&](const char* n) {
    return ops_conv(n, &net.ws, &net.in, &net.out, &net.weight, &net.bias, &net.conv);
  });
}

void bm_esum(benchmark::State& state, bool pinned) {
  Net net(pinned);
  run_layers(state, net, [&](const char* n) { return ops_esum(n, &net.ws, net.inputs, &net.out); });
}

int register_all() {
  benchmark::RegisterBenchmark("direct_call/noop_unary", bm_direct);
  for (bool pinned : {false, true}) {
    const std::string sel = pinned ? "/layers324_pinned" : "/layers324_default";
    benchmark::RegisterBenchmark(("ops_relu" + sel).c_str(), bm_relu, pinned);
    benchmark::RegisterBenchmark(("ops_conv" + sel).c_str(), bm_conv, pinned);
    benchmark::RegisterBenchmark(("ops_esum" + sel).c_str(), bm_esum, pinned);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
