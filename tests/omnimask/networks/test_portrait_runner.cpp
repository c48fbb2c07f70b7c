// The portrait binder and runner through the engine, with recording fakes in
// place of the float and quantised backends: the exact front-end call
// sequence, the tensors and quadruples each layer sees, releases, and the
// binder's tensors over the embedded model data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net_runner.h"
#include "networks.h"
#include "portrait_data.h"
#include "portrait_graph.h"
#include "recording_backend.h"
#include "vtensor.h"
#include "zest_log.h"

namespace {

using namespace rectest;

// Swaps recording fakes in for both backends, binds the network, and keeps the set-up pass's calls
// apart from the run's. TearDown restores the default backends so later tests see the real ones.
class PortraitRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_fail_at.clear();
    for (zest_backend& b : zest_backends().backends) {
      if (b.id == PORTRAIT_FLOAT_IMPL) b.registration = register_fakes<PORTRAIT_FLOAT_IMPL>;
      if (b.id == PORTRAIT_QUANT_IMPL) b.registration = register_fakes<PORTRAIT_QUANT_IMPL>;
    }
    // The same init arguments recur in the other tests that bind this network.
    ASSERT_EQ(impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", 4,
                        nullptr, 0, 0),
              0);
    ASSERT_EQ(impl_net_init(&ws), 0);
    // The binder's set-up pass makes one call per layer; they are kept for the set-up check, and
    // the log is cleared for the run.
    setup_calls = g_calls;
    g_calls.clear();
    // A uniform 3 x 128 x 128 frame at level 90, bound before every run.
    frame.assign(static_cast<size_t>(3) * 128 * 128, 90);
  }
  void TearDown() override {
    impl_net_uninit(&ws);
    impl_uninit(&ws);
    zest_backends() = zest_default_backends();
  }
  void run_frame() {
    ws.inputs[0].bind_u8(frame.data(), 1, 3, 128, 128);
    impl_run(&ws);
  }
  // Returns the first recorded call with this name. A missing name adds a failure and falls back
  // to the first call so the test can go on.
  const call& call_of(const std::string& name) {
    for (const call& c : g_calls) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << name << " not called";
    return g_calls.front();
  }

  _workspace_ ws;
  std::vector<call> setup_calls;
  std::vector<uint8_t> frame;
};

// Requires one call per layer in graph order, with the right op and backend: layers numbered up to
// 19 go to the float backend, the rest to the quantised one. Each call must carry the layer's
// pending quadruple from the layer quantisation table, 6 as a clipped relu's value, and for a
// convolution the owner's weight at the layer's kernel index.
void expect_sequence(const std::vector<call>& calls, bool prepare) {
  const net_graph& g = portrait_graph();
  ASSERT_EQ(calls.size(), g.layers.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const net_layer& l = g.layers[i];
    SCOPED_TRACE(l.name);
    EXPECT_EQ(calls[i].name, l.name);
    EXPECT_EQ(calls[i].op, op_of(l));
    EXPECT_EQ(calls[i].impl, l.number <= 19 ? PORTRAIT_FLOAT_IMPL : PORTRAIT_QUANT_IMPL);
    EXPECT_EQ(calls[i].prepare, prepare);
    const net_quant& q = portrait_layer_quant[i];
    EXPECT_EQ(calls[i].pending.min, q.min);
    EXPECT_EQ(calls[i].pending.max, q.max);
    EXPECT_EQ(calls[i].pending.scale, q.scale);
    EXPECT_EQ(calls[i].pending.zero_point, q.zero_point);
    if (l.op == NET_RELUMA) {
      EXPECT_EQ(calls[i].value, 6.0f);
    }
    if (l.op == NET_CONV) {
      EXPECT_EQ(calls[i].weight, calls[i].weight->owner->weights[static_cast<size_t>(l.weight)]);
    }
  }
}

TEST_F(PortraitRunner, BinderLeavesTheWorkspaceAsTheRunnerNeedsIt) {
  // 287 weights is the mean plus a kernel and a bias for each of the 143 convolutions.
  EXPECT_EQ(ws.weights.size(), 287u);
  for (const _vtensor_* t : ws.weights) {
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->name.empty());
    EXPECT_EQ(t->layout, LAYOUT_NCHW);
    EXPECT_EQ(t->weights_nonzero, 0);
  }
  // 358 blobs; the last, blobs[357], receives bilinear/340's scores.
  EXPECT_EQ(ws.blobs.size(), 358u);
  ASSERT_EQ(ws.inputs.size(), 1u);
  ASSERT_EQ(ws.outputs.size(), 1u);
  EXPECT_EQ(std::vector<int>({ws.inputs[0].n, ws.inputs[0].c, ws.inputs[0].h, ws.inputs[0].w}),
            std::vector<int>({1, 3, 128, 128}));
  EXPECT_FALSE(holds_data(&ws.inputs[0]));
  EXPECT_FALSE(holds_data(&ws.outputs[0]));
  EXPECT_EQ(std::vector<int>({ws.outputs[0].n, ws.outputs[0].c, ws.outputs[0].h, ws.outputs[0].w}),
            std::vector<int>({1, 2, 128, 128}));
  for (const _vtensor_& t : ws.blobs) EXPECT_FALSE(holds_data(&t));
  EXPECT_FALSE(ws.prepare_run);
  // Layers up to join_add/19 are assigned id 28 and the rest id 30, and no layer is left with an
  // empty name.
  EXPECT_EQ(ws.layer_impl.at("data"), 28);
  EXPECT_EQ(ws.layer_impl.at("join_add/19"), 28);
  EXPECT_EQ(ws.layer_impl.at("conv2d/20"), 30);
  EXPECT_EQ(ws.layer_impl.at("relu/27"), 30);
  EXPECT_EQ(ws.layer_impl.at("bilinear/340"), 30);
  EXPECT_EQ(ws.layer_impl.count(""), 0u);

  // Weights are bound in place with their dims and quadruples.
  const _vtensor_* w19 = ws.weights[19];
  // Kernels and biases point straight into the embedded model data at the graph's offsets: 13420
  // for weight 19, 763308 for bias 286, 0 for the mean.
  EXPECT_EQ(w19->host_u8, portrait_model_data + 13420);
  EXPECT_EQ(w19->kind, KIND_HOST_U8);
  EXPECT_TRUE(w19->u8_external);
  EXPECT_EQ(std::vector<int>({w19->n, w19->c, w19->h, w19->w}), std::vector<int>({48, 8, 1, 1}));
  const _vtensor_* b286 = ws.weights[286];
  EXPECT_EQ(b286->kind, KIND_HOST_I32);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(b286->host_i32), portrait_model_data + 763308);
  EXPECT_EQ(std::vector<int>({b286->n, b286->c, b286->h, b286->w}), std::vector<int>({1, 1, 1, 2}));
  EXPECT_EQ(b286->zero_point, 0);
  EXPECT_EQ(ws.weights[0]->kind, KIND_HOST_F32);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(ws.weights[0]->host_f32), portrait_model_data);
  for (size_t i = 0; i < ws.weights.size(); ++i) {
    EXPECT_EQ(ws.weights[i]->scale, portrait_weight_quant[i].scale) << i;
    EXPECT_EQ(ws.weights[i]->zero_point, portrait_weight_quant[i].zero_point) << i;
  }

  // The set-up pass made the run's calls with the set-up flag.
  expect_sequence(setup_calls, true);
}

TEST_F(PortraitRunner, InferenceMakesTheSameCallsWithTheLayersTensorsAndQuadruples) {
  // Arbitrary values set before the run; the run must overwrite them with the frame's 0..255
  // range, scale 1 and zero point 0.
  ws.inputs[0].set_quant(1.0f, 2.0f, 3.0f, 4);
  run_frame();
  expect_sequence(g_calls, false);
  int reluma = 0, in_place = 0;
  for (const call& c : g_calls) {
    EXPECT_TRUE(c.inputs_hold_data) << c.name << " read a released tensor";
    reluma += c.op == OP_RELUMA;
    // A relu counts as in place when its input and output are the same tensor; the 35 and 79 below
    // match the graph's counts.
    in_place += (c.op == OP_RELU || c.op == OP_RELUMA) && c.inputs[0] == c.out;
  }
  EXPECT_EQ(reluma, 35);
  EXPECT_EQ(in_place, 79);

  const _vtensor_& in = ws.inputs[0];
  EXPECT_EQ(std::vector<float>({in.min, in.max, in.scale}), std::vector<float>({0.0f, 255.0f, 1.0f}));
  EXPECT_EQ(in.zero_point, 0);
  EXPECT_EQ(call_of("data").inputs[0], &ws.inputs[0]);
  EXPECT_EQ(call_of("data").weight, ws.weights[0]);
  EXPECT_EQ(call_of("data").value, 0.0078125f);
  EXPECT_EQ(call_of("data").out, &ws.blobs[0]);
  EXPECT_EQ(call_of("bilinear/340").out, &ws.blobs[357]);

  // The first stride-2 convolution halves 128 to 64, join_add/19 is at 32, and the encoder bottoms
  // out at 4 x 4 before the upsamples return to 128.
  const std::vector<std::pair<std::string, std::vector<int>>> dims = {
      {"data", {1, 3, 128, 128}},         {"conv2d/1", {1, 16, 64, 64}},
      {"join_add/19", {1, 8, 32, 32}},    {"join_add/62", {1, 16, 16, 16}},
      {"join_add/130", {1, 32, 8, 8}},    {"conv2d/180", {1, 1280, 4, 4}},
      {"bilinear/243", {1, 16, 8, 8}},    {"maxpooling/205", {1, 32, 4, 4}},
      {"bilinear/340", {1, 2, 128, 128}}, {"depthwise_conv2d/139", {1, 192, 4, 4}}};
  for (const auto& [name, d] : dims) {
    const call& c = call_of(name);
    EXPECT_EQ(c.dims, d) << name;
  }
  // relu/25 works in place; relu/23 writes a new blob and leaves its input
  // with relu/22's quadruple for the join that reads it.
  EXPECT_EQ(call_of("relu/25").inputs[0], call_of("relu/25").out);
  EXPECT_NE(call_of("relu/23").inputs[0], call_of("relu/23").out);
  EXPECT_EQ(call_of("relu/23").inputs[0], call_of("relu/22").out);
  EXPECT_EQ(call_of("join_add/209").inputs,
            std::vector<_vtensor_*>(
                {call_of("relu/204").out, call_of("conv2d/206").out, call_of("conv2d/208").out}));
  EXPECT_EQ(call_of("join_add/43").inputs,
            std::vector<_vtensor_*>({call_of("conv2d/42").out, call_of("join_add/38").out}));
  // conv2d/21 reads join_add/19's output across the branch, so that blob must still be live when
  // conv2d/21 runs.
  EXPECT_EQ(call_of("conv2d/21").inputs[0], call_of("join_add/19").out);

  // Every blob was released; the scores went to the output with their quadruple.
  for (const _vtensor_& t : ws.blobs) EXPECT_FALSE(holds_data(&t));
  const _vtensor_& out = ws.outputs[0];
  EXPECT_TRUE(holds_data(&out));
  EXPECT_EQ(std::vector<int>({out.n, out.c, out.h, out.w}), std::vector<int>({1, 2, 128, 128}));
  EXPECT_EQ(out.scale, portrait_layer_quant[PORTRAIT_LAYERS - 1].scale);
  EXPECT_EQ(out.zero_point, portrait_layer_quant[PORTRAIT_LAYERS - 1].zero_point);

  // A second frame repeats the sequence.
  const std::vector<call> first = g_calls;
  g_calls.clear();
  run_frame();
  ASSERT_EQ(g_calls.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(g_calls[i].name, first[i].name);
    EXPECT_EQ(g_calls[i].out, first[i].out);
    EXPECT_EQ(g_calls[i].inputs, first[i].inputs);
  }
}

TEST_F(PortraitRunner, FailingLayerStopsTheWorkButTheRunEndsCleanly) {
  // The fake fails this layer. The run still returns 0 and reports the failure only through a
  // negative status.
  g_fail_at = "conv2d/102";
  ws.inputs[0].bind_u8(frame.data(), 1, 3, 128, 128);
  EXPECT_EQ(portrait_net_run(&ws, 0), 0);
  EXPECT_LT(ws.status, 0);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back().name, "conv2d/102");  // later layers return the status at once
  // Releases still happen on the failure path, so no blob keeps data.
  for (const _vtensor_& t : ws.blobs) EXPECT_FALSE(holds_data(&t));
}

TEST_F(PortraitRunner, UnboundWorkspaceIsRefusedWithoutTouchingTheVectors) {
  _workspace_ other;
  // A workspace that was never bound, holding only three blobs; the run must set a negative status
  // and make no backend call.
  other.blobs.resize(3, _vtensor_(&other));
  EXPECT_EQ(portrait_net_run(&other, 0), 0);
  EXPECT_LT(other.status, 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PortraitRunner, SecondHandleSharesTheUntouchedModelData) {
  const std::vector<uint8_t> before(portrait_model_data, portrait_model_data + PORTRAIT_MODEL_BYTES);
  run_frame();
  {
    _workspace_ second;
    ASSERT_EQ(impl_init(&second, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", 4,
                        nullptr, 0, 0),
              0);
    ASSERT_EQ(impl_net_init(&second), 0);
    // Both handles point at the same bytes of the embedded model.
    EXPECT_EQ(second.weights[19]->host_u8, ws.weights[19]->host_u8);
    second.inputs[0].bind_u8(frame.data(), 1, 3, 128, 128);
    impl_run(&second);
    // Binding again replaces the tensors without leaking the first ones.
    ASSERT_EQ(portrait_net_init(&second), 0);
    impl_uninit(&second);
  }
  run_frame();
  // Neither handle's runs nor the rebinding may write into the shared model data.
  EXPECT_EQ(std::memcmp(before.data(), portrait_model_data, PORTRAIT_MODEL_BYTES), 0);
}

}  // namespace

namespace {

TEST(PortraitDumpTensor, WritesTheFloatValuesOrRefuses) {
  _workspace_ ws;
  float values[6] = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -8.5f};
  _vtensor_ t(&ws, values, nullptr);
  t.n = 1;
  t.c = 1;
  t.h = 2;
  t.w = 3;
  const std::string path = ::testing::TempDir() + "portrait_dump.bin";
  ASSERT_EQ(dump_tensor(path.c_str(), &t), 0);
  float back[7] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Asking for 7 floats and getting 6 shows the file holds exactly the tensor's values. The dump
  // returns -1 for an empty tensor, a null path and a path that cannot be opened.
  EXPECT_EQ(std::fread(back, sizeof(float), 7, f), 6u);
  std::fclose(f);
  EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
  std::remove(path.c_str());
  _vtensor_ empty(&ws);
  EXPECT_EQ(dump_tensor(path.c_str(), &empty), -1);
  EXPECT_EQ(dump_tensor(nullptr, &t), -1);
  EXPECT_EQ(dump_tensor("/nonexistent-dir/x.bin", &t), -1);
}

// Reads back a dump, at most `cap` floats.
std::vector<float> read_dump(const std::string& path, size_t cap) {
  // Reads one float past the cap, so a dump longer than expected comes back longer than `cap`. The
  // file is deleted afterwards.
  std::vector<float> back(cap + 1);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  back.resize(std::fread(back.data(), sizeof(float), back.size(), f));
  std::fclose(f);
  std::remove(path.c_str());
  return back;
}

TEST(PortraitDumpTensor, NhwcTensorIsWrittenInNchwOrderAndLeftAsItWas) {
  // 1 x 2 x 2 x 3, value = 100 c + 10 y + x, stored NHWC.
  float nhwc[12];
  uint8_t codes[12];
  std::vector<float> nchw;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 2; ++c) nhwc[(y * 3 + x) * 2 + c] = static_cast<float>(100 * c + 10 * y + x);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 6; ++i) nchw.push_back(static_cast<float>(100 * c + 10 * (i / 3) + i % 3));
  // uint8 codes with scale 1, zero point 0 dequantise to the same values.
  for (int i = 0; i < 12; ++i) codes[i] = static_cast<uint8_t>(nhwc[i]);
  const float nhwc_before[12] = {nhwc[0], nhwc[1], nhwc[2], nhwc[3], nhwc[4],  nhwc[5],
                                 nhwc[6], nhwc[7], nhwc[8], nhwc[9], nhwc[10], nhwc[11]};
  const std::string path = ::testing::TempDir() + "portrait_dump_nhwc.bin";
  for (const bool quantised : {false, true}) {
    SCOPED_TRACE(quantised ? "uint8" : "float");
    _workspace_ ws;
    _vtensor_ t(&ws);
    if (quantised) {
      t.bind_u8(codes, 1, 2, 2, 3);
      t.set_quant(0.0f, 255.0f, 1.0f, 0);
    } else {
      t.bind_f32(nhwc, 1, 2, 2, 3);
    }
    // The dump must convert only its own copy: layout, kind and both source buffers must come out
    // unchanged.
    const int32_t kind = t.kind;
    ASSERT_EQ(dump_tensor(path.c_str(), &t), 0);
    EXPECT_EQ(read_dump(path, 12), nchw);
    EXPECT_EQ(t.layout, LAYOUT_NHWC);
    EXPECT_EQ(t.kind, kind);
    EXPECT_EQ(std::memcmp(nhwc, nhwc_before, sizeof nhwc), 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(codes[i], static_cast<uint8_t>(nhwc_before[i]));
    // The tensor still reads back in its own order.
    const float* live = t.f32_data(LAYOUT_NHWC, false);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(std::memcmp(live, nhwc_before, sizeof nhwc_before), 0);
  }
}

}  // namespace

namespace {

TEST(PortraitBinder, FailedSetUpPassIsReported) {
  g_calls.clear();
  // With no fixture here, fakes and the failure marker are set by hand and reset at the end, so
  // later tests see the default backends. The failure hits conv2d/20 during the binder's set-up
  // pass.
  g_fail_at = "conv2d/20";
  for (zest_backend& b : zest_backends().backends) {
    if (b.id == PORTRAIT_FLOAT_IMPL) b.registration = register_fakes<PORTRAIT_FLOAT_IMPL>;
    if (b.id == PORTRAIT_QUANT_IMPL) b.registration = register_fakes<PORTRAIT_QUANT_IMPL>;
  }
  {
    _workspace_ ws;
    ASSERT_EQ(impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", 1,
                        nullptr, 0, 0),
              0);
    EXPECT_LT(impl_net_init(&ws), 0);
    EXPECT_LT(ws.status, 0);
    EXPECT_FALSE(ws.prepare_run);
    // Set-up fails, yet the weights stay bound and prepare_run stays false.
    EXPECT_EQ(ws.weights.size(), 287u);
    impl_uninit(&ws);
  }
  g_fail_at.clear();
  zest_backends() = zest_default_backends();
}

}  // namespace
