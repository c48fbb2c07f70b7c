// Network triples that stand in for the compiled-in networks in the API's
// tests: a "luminance" portrait network whose scores put foreground where the
// input is bright, with switches that make its binder or its frames fail,
// and counters for every call. Header-only (one instance per test program).
#pragma once

#include <cstdint>
#include <vector>

#include "omnimask_handle.h"
#include "vtensor.h"
#include "zest_log.h"

namespace fakenet {

struct State {
  int init_calls = 0, run_calls = 0, uninit_calls = 0;
  int gpu_init_calls = 0;
  int32_t init_result = 0;  // what the binder returns
  bool fail_setup = false;  // the binder leaves a failed status behind
  bool fail_run = false;    // every frame's run fails a layer
  int threshold = 128;      // foreground where the luma exceeds it
  std::vector<float> scores;
};

inline State& state() {
  static State s;
  return s;
}

// Binder of a 128 x 128 network with one two-channel output.
inline int32_t portrait_init(_workspace_* ws) {
  State& s = state();
  ++s.init_calls;
  const int n = 128;
  ws->inputs.assign(1, _vtensor_(ws));
  ws->outputs.assign(1, _vtensor_(ws));
  _vtensor_& in = ws->inputs[0];
  in.n = 1;
  in.c = 3;
  in.h = in.w = n;
  _vtensor_& out = ws->outputs[0];
  out.n = 1;
  out.c = 2;
  out.h = out.w = n;
  if (s.fail_setup) ws->status = ERR_CORE_PARAM;
  return s.init_result;
}

// Channel 1 above channel 0 exactly where the input's luma is above the
// threshold; equal at the threshold (background).
inline int32_t portrait_run(_workspace_* ws, int32_t) {
  State& s = state();
  ++s.run_calls;
  if (s.fail_run) {
    ws->status = ERR_CORE_PARAM;
    return 0;
  }
  _vtensor_& in = ws->inputs[0];
  const int n = in.w;
  const uint8_t* px = in.host_u8;  // planar, as img2tensor leaves it
  if (!px || in.layout != LAYOUT_NCHW) {
    ws->status = ERR_CORE_PARAM;
    return 0;
  }
  const int plane = n * n;
  s.scores.resize(2 * static_cast<size_t>(plane));
  for (int i = 0; i < plane; ++i) {
    const int luma = (77 * px[i] + 150 * px[plane + i] + 29 * px[2 * plane + i]) >> 8;
    s.scores[2 * i] = static_cast<float>(s.threshold - luma);
    s.scores[2 * i + 1] = static_cast<float>(luma - s.threshold);
  }
  ws->outputs[0].bind_f32(s.scores.data(), 1, 2, n, n);
  return 0;
}

inline void portrait_uninit() { ++state().uninit_calls; }

// A GPU network's binder: counted, and failing like the stand-ins.
inline int32_t gpu_init(_workspace_*) {
  ++state().gpu_init_calls;
  return ERR_CORE_PARAM;
}
inline int32_t gpu_run(_workspace_*, int32_t) { return 0; }
inline void gpu_uninit() {}

// Installs the fakes in place of the three networks for a scope.
class Networks {
 public:
  Networks() : saved_(omnimask_networks()) {
    state() = State();
    omnimask_net_table& t = omnimask_networks();
    t.portrait.init = portrait_init;
    t.portrait.run = portrait_run;
    t.portrait.uninit = portrait_uninit;
    for (omnimask_net_config* g : {&t.t2, &t.t7}) {
      g->init = gpu_init;
      g->run = gpu_run;
      g->uninit = gpu_uninit;
    }
  }
  ~Networks() { omnimask_networks() = saved_; }
  Networks(const Networks&) = delete;
  Networks& operator=(const Networks&) = delete;

 private:
  omnimask_net_table saved_;
};

}  // namespace fakenet
