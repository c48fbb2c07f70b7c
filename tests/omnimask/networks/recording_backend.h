// A recording backend for the runner tests: a fake of every operator the
// networks call, registered under any implementation id. Each fake notes the
// call (layer name, operator, implementation, set-up flag, tensors, shapes,
// the output's pending quadruple) and gives the output storage as a real
// implementation would; the layer named in g_fail_at fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net_graph.h"
#include "op_traits.h"
#include "ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace rectest {

// One operator call as a fake saw it. The tensor pointers are the workspace's own and must not be
// used after it is released.
struct call {
  std::string name;
  int32_t op;
  int32_t impl;
  bool prepare;
  std::vector<_vtensor_*> inputs;
  _vtensor_* out;
  _vtensor_* weight = nullptr;
  _vtensor_* bias = nullptr;
  float value = 0.0f;
  bool has_record = false;  // the operator was given its parameter record
  // The output's next_min, next_max, next_scale and next_zero_point at the time of the call.
  net_quant pending;
  std::vector<int32_t> dims;     // the output's n, c, h, w
  std::vector<int32_t> in_dims;  // the first input's
  // Computed only on real runs; during the set-up pass it stays true.
  bool inputs_hold_data = true;
};

// Shared by every test in the program; each test must clear them, as recorded_net does.
inline std::vector<call> g_calls;
inline std::string g_fail_at;

// A tensor with kind 0 has no storage.
inline bool holds_data(const _vtensor_* t) { return t->kind != 0; }

// Reads inputs[0], so every fake passes at least one input. On a real run, it notes whether all
// inputs hold data and requests the output's NHWC storage; if that fails, it returns
// ERR_CORE_PARAM before recording. Otherwise it pushes the call, then fails with -5 when the layer
// is named in g_fail_at, so a failing layer is still recorded.
template <int32_t Impl>
int record(int32_t op, const char* name, _workspace_* ws, std::vector<_vtensor_*> inputs, _vtensor_* out,
           bool has_record) {
  call c;
  c.name = name;
  c.op = op;
  c.impl = Impl;
  c.prepare = ws->prepare_run;
  c.inputs = inputs;
  c.out = out;
  c.has_record = has_record;
  c.pending = net_quant{out->next_min, out->next_max, out->next_scale, out->next_zero_point};
  c.dims = {out->n, out->c, out->h, out->w};
  c.in_dims = {inputs[0]->n, inputs[0]->c, inputs[0]->h, inputs[0]->w};
  if (!ws->prepare_run) {
    for (_vtensor_* t : inputs) c.inputs_hold_data = c.inputs_hold_data && holds_data(t);
    if (!out->u8_data(LAYOUT_NHWC, true)) return ERR_CORE_PARAM;
  }
  g_calls.push_back(c);
  return g_fail_at == name ? -5 : 0;
}

template <int32_t Impl>
int fake_data(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
              float scale) {
  const int r = record<Impl>(OP_DATA, name, ws, {in}, out, false);
  // Adds the mean tensor and scale to the call record just pushed.
  g_calls.back().weight = mean;
  g_calls.back().value = scale;
  return r;
}
template <int32_t Impl>
int fake_conv(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* w, _vtensor_* b,
              const opp_conv* p) {
  const int r = record<Impl>(OP_CONV, name, ws, {in}, out, p != nullptr);
  g_calls.back().weight = w;
  g_calls.back().bias = b;
  return r;
}
template <int32_t Impl>
int fake_relu(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return record<Impl>(OP_RELU, name, ws, {in}, out, false);
}
template <int32_t Impl>
int fake_reluma(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, float max) {
  const int r = record<Impl>(OP_RELUMA, name, ws, {in}, out, false);
  g_calls.back().value = max;
  return r;
}
template <int32_t Impl>
int fake_esum(const char* name, _workspace_* ws, std::vector<_vtensor_*>& in, _vtensor_* out) {
  return record<Impl>(OP_ESUM, name, ws, in, out, false);
}
template <int32_t Impl>
int fake_maxpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* indices,
                 const opp_pooling* p) {
  // The runner must not ask the max pool for an indices tensor.
  EXPECT_EQ(indices, nullptr);
  return record<Impl>(OP_MAXPOOLING, name, ws, {in}, out, p != nullptr);
}
template <int32_t Impl>
int fake_avgpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pooling* p) {
  return record<Impl>(OP_AVGPOOLING, name, ws, {in}, out, p != nullptr);
}
template <int32_t Impl>
int fake_interp(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_interp* p) {
  return record<Impl>(OP_INTERP, name, ws, {in}, out, p != nullptr);
}
template <int32_t Impl>
int fake_innerproduct(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* w,
                      _vtensor_* b) {
  const int r = record<Impl>(OP_INNERPRODUCT, name, ws, {in}, out, false);
  g_calls.back().weight = w;
  g_calls.back().bias = b;
  return r;
}
template <int32_t Impl>
int fake_softmax(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return record<Impl>(OP_SOFTMAX, name, ws, {in}, out, false);
}
template <int32_t Impl>
int fake_mask(const char* name, _workspace_* ws, std::vector<_vtensor_*>& in, std::vector<_vtensor_*>& out,
              const opp_mask_postprocesser* p) {
  // The mask head is driven with exactly one input and one output; the call records out[0].
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(out.size(), 1u);
  return record<Impl>(OP_MASK_POSTPROCESSOR, name, ws, in, out[0], p != nullptr);
}

// A backend registration that installs every fake under Impl.
template <int32_t Impl>
void register_fakes(_workspace_* ws) {
  zest_register<OP_DATA>(ws, Impl, fake_data<Impl>);
  zest_register<OP_CONV>(ws, Impl, fake_conv<Impl>);
  zest_register<OP_RELU>(ws, Impl, fake_relu<Impl>);
  zest_register<OP_RELUMA>(ws, Impl, fake_reluma<Impl>);
  zest_register<OP_ESUM>(ws, Impl, fake_esum<Impl>);
  zest_register<OP_MAXPOOLING>(ws, Impl, fake_maxpool<Impl>);
  zest_register<OP_AVGPOOLING>(ws, Impl, fake_avgpool<Impl>);
  zest_register<OP_INTERP>(ws, Impl, fake_interp<Impl>);
  zest_register<OP_INNERPRODUCT>(ws, Impl, fake_innerproduct<Impl>);
  zest_register<OP_SOFTMAX>(ws, Impl, fake_softmax<Impl>);
  zest_register<OP_MASK_POSTPROCESSOR>(ws, Impl, fake_mask<Impl>);
}

// The front-end operator a layer's call goes to.
inline int32_t op_of(const net_layer& l) {
  switch (l.op) {
    case NET_DATA:
      return OP_DATA;
    case NET_CONV:
      return OP_CONV;
    case NET_RELU:
      return OP_RELU;
    case NET_RELUMA:
      return OP_RELUMA;
    case NET_ESUM:
      return OP_ESUM;
    case NET_MAXPOOL:
      return OP_MAXPOOLING;
    case NET_INTERP:
      return OP_INTERP;
    case NET_AVGPOOL:
      return OP_AVGPOOLING;
    case NET_INNERPRODUCT:
      return OP_INNERPRODUCT;
    case NET_SOFTMAX:
      return OP_SOFTMAX;
    case NET_MASK:
      return OP_MASK_POSTPROCESSOR;
  }
  return -1;
}

}  // namespace rectest
