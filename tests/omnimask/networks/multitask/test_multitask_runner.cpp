// The multi-task binders and runners through the engine, with a recording
// backend registered as "cl_image16": the call sequence, the tensors, shapes
// and records each layer sees, releases, and the tensors the binders make
// over the embedded model data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "impl_ids.h"
#include "multitask_fixture.h"
#include "multitask_model.h"
#include "net_reference.h"
#include "net_runner.h"
#include "recording_backend.h"
#include "vtensor.h"
#include "zest_log.h"

namespace {

using namespace rectest;

// Groups the three entry points that impl_init takes for one network; triple_of below picks the t2
// set for MULTITASK_T2 and the t7 set for every other value.
struct triple {
  NET_INIT_FUNC init;
  NET_RUN_FUNC run;
  NET_UNINIT_FUNC uninit;
};

triple triple_of(multitask_net net) {
  return net == MULTITASK_T2 ? triple{t2_net_init, t2_net_run, t2_net_uninit}
                             : triple{t7_net_init, t7_net_run, t7_net_uninit};
}

// One network bound on a workspace whose "cl_image16" is the recorder.
struct recorded_net {
  multitask_net net;
  _workspace_ ws;
  // Calls recorded during impl_net_init's set-up pass, kept apart so that g_calls holds only the
  // calls of later runs.
  std::vector<call> setup_calls;

  // g_calls and g_fail_at are globals shared by every test, so they are cleared first. The
  // registration of the IMPL_CL_IMAGE16 backend is swapped for register_fakes before impl_init,
  // which is given the "cl_image16" filter, so the workspace is set up with the fakes under that
  // id.
  explicit recorded_net(multitask_net n) : net(n) {
    g_calls.clear();
    g_fail_at.clear();
    for (zest_backend& b : zest_backends().backends) {
      if (b.id == IMPL_CL_IMAGE16) b.registration = register_fakes<IMPL_CL_IMAGE16>;
    }
    const triple t = triple_of(net);
    // Same argument order as portrait_handle::open: filter "cl_image16", then a thread count of 4.
    EXPECT_EQ(impl_init(&ws, t.init, t.run, t.uninit, "cl_image16", 4, nullptr, 0, 0), 0);
    // The binder and set-up pass run here, so every call recorded now carries prepare = true, as
    // BinderBindsTheModelDataInPlace checks.
    EXPECT_EQ(impl_net_init(&ws), 0);
    setup_calls = g_calls;
    g_calls.clear();
  }
  // The network is released before the workspace, then the default backend table is restored so
  // later tests see the real registrations again.
  ~recorded_net() {
    impl_net_uninit(&ws);
    impl_uninit(&ws);
    zest_backends() = zest_default_backends();
  }
  // bind_u8 is handed the caller's pointer, cast from const because it takes a non-const one, so
  // the frame must outlive impl_run; both sides are `size`.
  void run(const std::vector<uint8_t>& rgb, int32_t size = kMtSize) {
    ws.inputs[0].bind_u8(const_cast<uint8_t*>(rgb.data()), 1, 3, size, size);
    impl_run(&ws);
  }
};

// Checks each recorded call against the graph layer at the same index: name, front-end operator
// through op_of, the set-up flag, whether a parameter record was passed, and for weighted layers
// the exact weight and bias slots of the workspace.
void expect_sequence(multitask_net net, const std::vector<call>& calls, bool prepare) {
  const net_graph& g = multitask_graph(net);
  // Stops here on a length mismatch, before the loop indexes g.layers with the calls' count.
  ASSERT_EQ(calls.size(), g.layers.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const net_layer& l = g.layers[i];
    const call& c = calls[i];
    SCOPED_TRACE(l.name);
    EXPECT_EQ(c.name, l.name);
    EXPECT_EQ(c.op, op_of(l));
    EXPECT_EQ(c.prepare, prepare);
    // Records where the operator takes one; none for the mask heads.
    EXPECT_EQ(c.has_record,
              l.op == NET_CONV || l.op == NET_MAXPOOL || l.op == NET_AVGPOOL || l.op == NET_INTERP);
    if (l.op == NET_CONV || l.op == NET_INNERPRODUCT) {
      // The workspace is reached through the recorded weight tensor's owner, so conv and
      // inner-product calls must pass a non-null weight.
      const _workspace_* ws = c.weight->owner;
      EXPECT_EQ(c.weight, ws->weights[static_cast<size_t>(l.weight)]);
      EXPECT_EQ(c.bias, ws->weights[static_cast<size_t>(l.weight) + 1]);
      // For t2 every convolution's bias slot is the workspace's dummy tensor, while its inner
      // product has a real bias; t7 has real biases throughout.
      EXPECT_EQ(c.bias == ws->dummy_tensor, net == MULTITASK_T2 && l.op == NET_CONV);
    }
    if (l.op == NET_DATA) {
      EXPECT_EQ(c.value, 1.0f);
    }
  }
}

// Checks that the binder makes tensors that point straight into the embedded model data, with
// names, shapes and quantisation from the graph and tables. It also checks that the input and
// outputs hold no storage before a run.
TEST(MultitaskRunner, BinderBindsTheModelDataInPlace) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    recorded_net r(net);
    const _workspace_& ws = r.ws;
    const net_graph& g = multitask_graph(net);
    const bool t2 = net == MULTITASK_T2;
    const uint8_t* data = t2 ? t2_model_data : t7_model_data;
    const net_quant* quant = t2 ? t2_weight_quant : t7_weight_quant;
    ASSERT_EQ(ws.weights.size(), static_cast<size_t>(t2 ? T2_WEIGHTS : T7_WEIGHTS));
    EXPECT_EQ(ws.blobs.size(), static_cast<size_t>(t2 ? T2_BLOBS : T7_BLOBS));
    ASSERT_EQ(ws.inputs.size(), 1u);
    EXPECT_EQ(ws.outputs.size(), static_cast<size_t>(t2 ? T2_OUTPUTS : T7_OUTPUTS));
    EXPECT_EQ(std::vector<int>({ws.inputs[0].n, ws.inputs[0].c, ws.inputs[0].h, ws.inputs[0].w}),
              std::vector<int>({1, 3, 256, 256}));
    EXPECT_FALSE(holds_data(&ws.inputs[0]));
    for (const _vtensor_& t : ws.outputs) EXPECT_FALSE(holds_data(&t));
    EXPECT_FALSE(ws.prepare_run);

    std::set<const _vtensor_*> distinct;
    int placeholders = 0;
    uint64_t array_bytes = 0;
    // A dummy slot may only stand for a t2 bias. Every other slot must be a tensor seen nowhere
    // else, whose host pointer equals data + offset and whose external flag is set.
    for (size_t i = 0; i < ws.weights.size(); ++i) {
      const _vtensor_* t = ws.weights[i];
      const net_weight& w = g.weights[i];
      ASSERT_NE(t, nullptr);
      if (t == ws.dummy_tensor) {
        ++placeholders;
        EXPECT_TRUE(t2 && w.bias) << i;
        continue;
      }
      // A false `second` means one tensor object was bound into two slots.
      EXPECT_TRUE(distinct.insert(t).second) << i;
      SCOPED_TRACE(t->name);
      EXPECT_EQ(t->name, w.name);
      EXPECT_EQ(std::vector<int>({t->n, t->c, t->h, t->w}), std::vector<int>({w.n, w.c, w.h, w.w}));
      EXPECT_EQ(t->weights_nonzero, 0);
      EXPECT_EQ(t->scale, quant[i].scale);
      EXPECT_EQ(t->zero_point, quant[i].zero_point);
      if (t2) {
        EXPECT_EQ(t->kind, KIND_HOST_F16);
        EXPECT_EQ(t->layout, LAYOUT_NHWC);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(t->host_f16), data + w.offset);
        EXPECT_TRUE(t->f16_external);
      } else {
        EXPECT_EQ(t->kind, KIND_HOST_F32);
        EXPECT_EQ(t->layout, LAYOUT_NCHW);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(t->host_f32), data + w.offset);
        EXPECT_TRUE(t->f32_external);
      }
      EXPECT_EQ(w.offset % MULTITASK_ARRAY_ALIGN, 0u);
      // Slot 0, the mean, is left out of the array byte total.
      if (i > 0) array_bytes += w.bytes;
    }
    // The two counts add up to the weight count: for t2, 256 distinct tensors plus 253 dummy slots
    // give 509; for t7, all 507 slots are distinct.
    EXPECT_EQ(distinct.size(), t2 ? 256u : 507u);
    EXPECT_EQ(placeholders, t2 ? 253 : 0);
    EXPECT_EQ(array_bytes, t2 ? T2_ARRAY_BYTES : T7_ARRAY_BYTES);
    // Three mean values at 2 bytes in half precision give 6; at 4 bytes in single precision they
    // give 12.
    EXPECT_EQ(g.weights[0].bytes, t2 ? 6u : 12u);

    const std::string model = t2 ? t2_model_name : t7_model_name;
    EXPECT_EQ(ws.weights[0]->name, model + "_mean_data_data");
    EXPECT_EQ(std::vector<int>({ws.weights[0]->n, ws.weights[0]->c, ws.weights[0]->h, ws.weights[0]->w}),
              std::vector<int>({1, 1, 1, 3}));
    EXPECT_EQ(ws.weights[0]->min, 0.0f);
    EXPECT_EQ(ws.weights[0]->max, 1e-10f);
    EXPECT_EQ(ws.weights[0]->scale, 3.92157e-13f);
    EXPECT_EQ(ws.weights[1]->name, model + "_weight_conv2d_1_data");
    EXPECT_EQ(ws.weights[3]->name, model + "_weight_depthwise_conv2d_3_data");
    // In t2, slot 2 is conv2d_1's dummy bias and the inner product adds slots 237 and 238, so the
    // convolutions resume at 239. In t7, each convolution's bias sits right after its weight, so
    // conv2d_263 lands at 237.
    if (t2) {
      EXPECT_EQ(ws.weights[2], ws.dummy_tensor);
      EXPECT_EQ(ws.weights[237]->name, model + "_w_innerproduct_263_data");
      EXPECT_EQ(ws.weights[238]->name, model + "_b_innerproduct_263_data");
      EXPECT_EQ(
          std::vector<int>({ws.weights[237]->n, ws.weights[237]->c, ws.weights[237]->h, ws.weights[237]->w}),
          std::vector<int>({1, 1, 1280, 8}));
      EXPECT_EQ(ws.weights[239]->name, model + "_weight_conv2d_266_data");
      EXPECT_EQ(ws.weights[507]->name, model + "_weight_conv2d_623_data");
      // "conv2d/1" packs 32 rows of 9 taps x 1 texel + the bias texel.
      EXPECT_EQ(g.weights[1].bytes, 32u * 10 * 8);
      // Depthwise layout as in PackingPlacesEveryValueOnce: 8 texel columns per tap, 3 taps wide,
      // 3 + 1 = 4 rows, 8 bytes a texel: 8 * 3 * 4 * 8 = 768.
      EXPECT_EQ(g.weights[3].bytes, 8u * 3 * 4 * 8);
    } else {
      EXPECT_EQ(ws.weights[2]->name, model + "_bias_conv2d_1_data");
      EXPECT_EQ(std::vector<int>({ws.weights[2]->n, ws.weights[2]->c, ws.weights[2]->h, ws.weights[2]->w}),
                std::vector<int>({1, 1, 1, 32}));
      EXPECT_EQ(ws.weights[237]->name, model + "_weight_conv2d_263_data");
      EXPECT_EQ(ws.weights[505]->name, model + "_weight_conv2d_620_data");
      EXPECT_EQ(ws.weights[506]->name, model + "_bias_conv2d_620_data");
    }
    // The set-up pass made the run's calls with the set-up flag.
    expect_sequence(net, r.setup_calls, true);
  }
}

// One uniform frame through each network: checks the call sequence without the set-up flag, that
// no layer reads a released tensor, the count of in-place ReLUs, key shapes, which layers write
// the outputs, blob release, and that a second run repeats the calls.
TEST(MultitaskRunner, InferenceMakesTheCallsWithTheShapesAndReleases) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    recorded_net r(net);
    const std::vector<uint8_t> frame = uniform_frame(90);
    r.run(frame);
    expect_sequence(net, g_calls, false);
    const net_graph& g = multitask_graph(net);
    int in_place = 0;
    std::map<std::string, std::vector<int32_t>> dims;
    for (size_t i = 0; i < g_calls.size(); ++i) {
      const call& c = g_calls[i];
      EXPECT_TRUE(c.inputs_hold_data) << c.name << " read a released tensor";
      // An in-place ReLU is one whose output tensor is its own input.
      in_place += c.op == OP_RELU && c.inputs[0] == c.out;
      dims[c.name] = c.dims;
    }
    EXPECT_EQ(in_place, 122);
    const bool t2 = net == MULTITASK_T2;
    // Each stride-two stage halves the side: 256, 128, 64, 32, 16, 8.
    EXPECT_EQ(dims["conv2d/1"], std::vector<int32_t>({1, 32, 128, 128}));
    EXPECT_EQ(dims["join_add/19"], std::vector<int32_t>({1, 24, 64, 64}));
    EXPECT_EQ(dims["join_add/87"], std::vector<int32_t>({1, 32, 32, 32}));
    EXPECT_EQ(dims["join_add/182"], std::vector<int32_t>({1, 96, 16, 16}));
    EXPECT_EQ(dims["conv2d/257"], std::vector<int32_t>({1, 1280, 8, 8}));
    EXPECT_EQ(dims["maxpooling/" + std::to_string(at(net, 289))], std::vector<int32_t>({1, 32, 8, 8}));
    EXPECT_EQ(dims["resize_bilinear_with_reference_input/" + std::to_string(at(net, 317))],
              std::vector<int32_t>({1, 16, 16, 16}));
    EXPECT_EQ(dims["resize_bilinear_with_reference_input/" + std::to_string(at(net, 624))],
              std::vector<int32_t>({1, 3, 256, 256}));
    for (const char* mask : {"mask/641", "mask/642", "mask/643"}) {
      EXPECT_EQ(dims[mask], std::vector<int32_t>({1, 1, 256, 256}));
    }
    if (t2) {
      EXPECT_EQ(dims["global_mean/262"], std::vector<int32_t>({1, 1280, 1, 1}));
      EXPECT_EQ(dims["innerproduct/263"], std::vector<int32_t>({1, 8, 1, 1}));
      EXPECT_EQ(dims["reshape_softmax/264"], std::vector<int32_t>({1, 8, 1, 1}));
      // t2's outputs[0] takes the scene softmax, so its masks start at output 1; t7 has no scene
      // head and its masks start at output 0.
      EXPECT_EQ(g_calls[static_cast<size_t>(g.find("reshape_softmax/264"))].out, &r.ws.outputs[0]);
    }
    const int first_mask_output = t2 ? 1 : 0;
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(g_calls[static_cast<size_t>(g.find("mask/" + std::to_string(641 + d)))].out,
                &r.ws.outputs[static_cast<size_t>(first_mask_output + d)]);
    }
    // After the run only the outputs hold storage; every blob was released.
    for (const _vtensor_& t : r.ws.blobs) EXPECT_FALSE(holds_data(&t));
    for (const _vtensor_& t : r.ws.outputs) EXPECT_TRUE(holds_data(&t));
    // A second run makes the same calls.
    const std::vector<call> first = g_calls;
    g_calls.clear();
    r.run(frame);
    ASSERT_EQ(g_calls.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(g_calls[i].name, first[i].name);
      EXPECT_EQ(g_calls[i].dims, first[i].dims);
    }
  }
}

// A 255-pixel side runs through the stride-two stages as 127, 63, 31, 15, 7, and the masks come
// back at 255.
TEST(MultitaskRunner, OddInputSizesGoThroughTheStrideTwoRule) {
  recorded_net r(MULTITASK_T2);
  const std::vector<uint8_t> frame(static_cast<size_t>(255) * 255 * 3, 200);
  r.run(frame, 255);
  const net_graph& g = multitask_graph(MULTITASK_T2);
  ASSERT_EQ(g_calls.size(), g.layers.size());
  std::map<std::string, std::vector<int32_t>> dims;
  for (const call& c : g_calls) dims[c.name] = c.dims;
  EXPECT_EQ(dims["data"], std::vector<int32_t>({1, 3, 255, 255}));
  EXPECT_EQ(dims["conv2d/1"], std::vector<int32_t>({1, 32, 127, 127}));
  EXPECT_EQ(dims["join_add/19"], std::vector<int32_t>({1, 24, 63, 63}));
  EXPECT_EQ(dims["join_add/87"], std::vector<int32_t>({1, 32, 31, 31}));
  EXPECT_EQ(dims["join_add/182"], std::vector<int32_t>({1, 96, 15, 15}));
  EXPECT_EQ(dims["conv2d/257"], std::vector<int32_t>({1, 1280, 7, 7}));
  // The scene window stays 8 x 8 whatever the map: nothing is left on a 7 x 7 one.
  EXPECT_EQ(dims["global_mean/262"], std::vector<int32_t>({1, 1280, 0, 0}));
  // The resize takes its reference input's 31 x 31 size.
  EXPECT_EQ(dims["resize_bilinear_with_reference_input/429"], std::vector<int32_t>({1, 16, 31, 31}));
  EXPECT_EQ(dims["mask/643"], std::vector<int32_t>({1, 1, 255, 255}));
}

// g_fail_at makes record return -5 for conv2d/88. The runner itself returns 0 and leaves the
// failure in ws.status.
TEST(MultitaskRunner, FailingLayerLeavesTheStatusAndTheRunEndsCleanly) {
  recorded_net r(MULTITASK_T7);
  g_fail_at = "conv2d/88";
  EXPECT_EQ(t7_net_run(&r.ws, 0), 0);
  EXPECT_LT(r.ws.status, 0);
  // Calls stop at the failure in the front end; the runner still releases every blob.
  EXPECT_EQ(g_calls.back().name, "conv2d/88");
  for (const _vtensor_& t : r.ws.blobs) EXPECT_FALSE(holds_data(&t));
}

TEST(MultitaskRunner, TriplesAreTheNetworksOwn) {
  // The release functions are empty; the tensors go with impl_uninit.
  recorded_net r(MULTITASK_T2);
  // Both networks' release functions are called directly; the workspace's weight pointers must
  // stay as they were.
  const std::vector<_vtensor_*> before = r.ws.weights;
  t2_net_uninit();
  t7_net_uninit();
  EXPECT_EQ(r.ws.weights, before);
}

// Every t2 weight value equals the t7 one and survives multitask_half unchanged, so it is exact in
// half precision. The test is skipped when trained data is embedded.
TEST(MultitaskModel, T2ImagesHoldT7ValuesInHalfPrecision) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  const std::vector<std::vector<float>> t2 = multitask_unpack(MULTITASK_T2, t2_model_data);
  const std::vector<std::vector<float>> t7 = multitask_unpack(MULTITASK_T7, t7_model_data);
  const net_graph& g2 = multitask_graph(MULTITASK_T2);
  ASSERT_EQ(t2.size(), g2.weights.size());
  for (size_t e = 0; e < t2.size(); ++e) {
    // Slots 237 and 238 are t2's inner product, which t7 lacks; later t2 slots map two lower, so e
    // = 239 compares with k = 237.
    if (e == 237 || e == 238) continue;
    const size_t k = e < 237 ? e : e - 2;
    SCOPED_TRACE(g2.weights[e].name + " " + std::to_string(e));
    ASSERT_EQ(t2[e].size(), t7[k].size());
    for (size_t i = 0; i < t2[e].size(); ++i) {
      ASSERT_EQ(t2[e][i], t7[k][i]) << "element " << i;
      ASSERT_EQ(multitask_half(t7[k][i]), t7[k][i]) << "element " << i;
    }
  }
  // Both means are zero.
  EXPECT_EQ(t2[0], std::vector<float>({0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(t7[0], std::vector<float>({0.0f, 0.0f, 0.0f}));
}

// t2 in single precision over the embedded values on one frame: each mask
// head's foreground (1) by decoder, and the scene scores.
struct t2_reference_run {
  // Indexed by decoder 1 to 3; index 0 stays empty.
  std::vector<std::vector<uint8_t>> fg = std::vector<std::vector<uint8_t>>(4);
  std::vector<float> scene;
};

t2_reference_run run_t2_reference(const std::vector<uint8_t>& rgb) {
  const net_graph& g = multitask_graph(MULTITASK_T2);
  // Unpacked once and reused by every call.
  static const std::vector<std::vector<float>> real = multitask_unpack(MULTITASK_T2, t2_model_data);
  t2_reference_run run;
  ref_forward(g, real, rgb.data(), [&](size_t i, const ref_tensor& t) {
    const net_layer& l = g.layers[i];
    if (l.op == NET_MASK) {
      // mask/641 goes to fg[1], 642 to fg[2], 643 to fg[3].
      std::vector<uint8_t>& m = run.fg[static_cast<size_t>(l.number - 640)];
      for (float v : t.v) m.push_back(v != 0.0f);
    }
    // The softmax output is the eight scene scores.
    if (l.op == NET_SOFTMAX) run.scene = t.v;
  });
  return run;
}

// Each mask head must match the disc oracle with no misses over more than a quarter of the frame,
// 16384 pixels. The scene argmax must be the brightness class, the mean level divided by 32.
TEST(MultitaskModel, FloatReferenceFollowsTheBrightness) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  // The masks against the oracle, the scene scores against the mean brightness.
  const disc_frame f = disc(100, 150, 88, 210, 50);
  const t2_reference_run run = run_t2_reference(f.rgb);
  const std::vector<std::vector<uint8_t>>& fg = run.fg;
  const std::vector<float>& scene = run.scene;
  for (int d = 1; d <= 3; ++d) {
    int checked = 0;
    EXPECT_EQ(oracle_misses(f, fg[static_cast<size_t>(d)], d, &checked), 0) << "mask head " << d;
    EXPECT_GT(checked, kMtSize * kMtSize / 4);
  }
  // The scene head sees the brightness at every 32nd pixel (0, 32, ...).
  double level = 0.0;
  for (int32_t y = 0; y < kMtSize; y += 32) {
    // The factor 3 steps over interleaved RGB and reads channel 0; the 8 x 8 grid gives the 64
    // samples averaged below.
    for (int32_t x = 0; x < kMtSize; x += 32) level += f.rgb[(static_cast<size_t>(y) * kMtSize + x) * 3];
  }
  level /= 64.0;
  // A mean within 4 of a multiple of 32 could put the argmax on either side, so such frames are
  // refused.
  ASSERT_GT(std::fmod(level, 32.0), 4.0) << "the frame's mean lies too near a class boundary";
  ASSERT_LT(std::fmod(level, 32.0), 28.0) << "the frame's mean lies too near a class boundary";
  ASSERT_EQ(scene.size(), 8u);
  float sum = 0.0f;
  for (float p : scene) sum += p;
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
  // A mean level of 100, for example, must make class 3 the largest score.
  EXPECT_EQ(std::max_element(scene.begin(), scene.end()) - scene.begin(), static_cast<int>(level / 32.0));
}

// Each mask head's foreground centroid sits on that of a bright disc near
// the frame's middle wherever the disc lies against the heads' sampling
// grids: averaged over the grids' phases, decoder 1 (every 4th pixel,
// upsampled to the frame) within half a pixel, decoders 2 and 3 (upsampled
// through levels with aligned corners, whose grids cannot line up with the
// frame's) within 2.5; every single disc within one grid step. Sampled at the
// middle taps of the strided windows, the heads stood 3, 5 and 9 pixels off.
TEST(MultitaskModel, MaskHeadsSitOnTheDisc) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  const double mean_limit[4] = {0.0, 0.5, 2.5, 2.5};
  const double single_limit[4] = {0.0, 4.0, 8.0, 16.0};
  double sum[4][2] = {};
  int discs = 0;
  // Phases 0, 3, 6, 9, 12 and 15 give six discs, centred from 121 to 136.
  for (int32_t phase = 0; phase < 16; phase += 3) {
    const disc_frame f = disc(121 + phase, 121 + phase, 60, 220, 30);
    const t2_reference_run run = run_t2_reference(f.rgb);
    ++discs;
    for (int d = 1; d <= 3; ++d) {
      double sx = 0, sy = 0;
      int64_t n = 0;
      for (int32_t y = 0; y < kMtSize; ++y) {
        for (int32_t x = 0; x < kMtSize; ++x) {
          if (!run.fg[static_cast<size_t>(d)][static_cast<size_t>(y) * kMtSize + x]) continue;
          sx += x;
          sy += y;
          ++n;
        }
      }
      ASSERT_GT(n, 0) << "mask head " << d;
      // The centroid of a head's foreground pixels is measured against the disc's centre.
      const double dx = sx / n - f.cx, dy = sy / n - f.cy;
      EXPECT_LE(std::fabs(dx), single_limit[d]) << "mask head " << d << " phase " << phase;
      EXPECT_LE(std::fabs(dy), single_limit[d]) << "mask head " << d << " phase " << phase;
      sum[d][0] += dx;
      sum[d][1] += dy;
    }
  }
  for (int d = 1; d <= 3; ++d) {
    EXPECT_LE(std::fabs(sum[d][0] / discs), mean_limit[d]) << "mask head " << d;
    EXPECT_LE(std::fabs(sum[d][1] / discs), mean_limit[d]) << "mask head " << d;
    std::printf("mask head %d: centroid off by %+.2f, %+.2f pixels on average\n", d, sum[d][0] / discs,
                sum[d][1] / discs);
  }
}

// For the t2 heads conv2d/473, 548 and 623, the last texel of each row is the bias texel, and its
// lanes past the last output must repeat that output's raw half bits.
TEST(MultitaskModel, BiasTexelsRepeatTheLastOutputOfSmallHeads) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  const net_graph& g = multitask_graph(MULTITASK_T2);
  for (int n : {473, 548, 623}) {
    const net_layer& l = g.layers[static_cast<size_t>(g.find("conv2d/" + std::to_string(n)))];
    const net_weight& w = g.weights[static_cast<size_t>(l.weight)];
    const int32_t outputs = w.n;
    ASSERT_LE(outputs, 3);
    const uint32_t width = 4 + 1;  // 1x1 over 16 channels: 4 texels and the bias texel
    // Each row is 5 texels of 8 bytes, so a 2-output head takes 2 * 5 * 8 = 80 bytes.
    ASSERT_EQ(w.bytes, static_cast<uint32_t>(outputs) * width * 8);
    const uint8_t* image = t2_model_data + w.offset;
    for (int32_t row = 0; row < outputs; ++row) {
      uint16_t lanes[4];
      // The row's last texel starts at byte (row * width + width - 1) * 8; row 1 gives texel 9,
      // which is byte 72.
      std::memcpy(lanes, image + (static_cast<size_t>(row) * width + width - 1) * 8, 8);
      for (int k = outputs; k < 4; ++k) EXPECT_EQ(lanes[k], lanes[outputs - 1]) << n << " row " << row;
      EXPECT_NE(lanes[0], lanes[1]) << n;
    }
  }
}

// Weights 1, 2, ... and biases -1, -2, ... are packed, the image size is checked, and then each
// weight's half code must occur exactly once.
TEST(MultitaskModel, PackingPlacesEveryValueOnce) {
  // Distinct values through both layouts, unpacked again through the model
  // reader's index rules.
  struct shape {
    int32_t n, m, k;
    bool depthwise;
  };
  for (const shape& s : {shape{3, 5, 3, false}, shape{6, 16, 1, false}, shape{2, 9, 3, false},
                         shape{7, 1, 3, true}, shape{8, 1, 3, true}}) {
    const int32_t m = s.depthwise ? 1 : s.m;
    std::vector<float> w(static_cast<size_t>(s.n) * m * s.k * s.k), b(static_cast<size_t>(s.n));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i + 1);
    for (size_t i = 0; i < b.size(); ++i) b[i] = -static_cast<float>(i + 1);
    const std::vector<uint16_t> image = multitask_pack(w.data(), b.data(), s.n, m, s.k, s.k, s.depthwise);
    const uint32_t c4 = static_cast<uint32_t>(((s.depthwise ? s.n : m) + 3) / 4);
    // For shape {3, 5, 3}: c4 = 2, width = 9 * 2 + 1 = 19, height 3, giving 228 lanes. For
    // depthwise {7, 1, 3}: c4 = 2, width 6, height 4, giving 96 lanes.
    const uint32_t width = s.depthwise ? c4 * s.k : static_cast<uint32_t>(s.k * s.k) * c4 + 1;
    const uint32_t height = s.depthwise ? static_cast<uint32_t>(s.k) + 1 : static_cast<uint32_t>(s.n);
    ASSERT_EQ(image.size(), static_cast<size_t>(width) * height * 4);
    std::map<uint16_t, int> seen;
    for (uint16_t h : image) seen[h]++;
    // A value's half code comes from packing it as a 1 x 1 convolution and reading lane 0. The
    // weights are small positive integers, exact and distinct in half precision, and the biases
    // are negative, so no two codes coincide.
    for (float v : w) EXPECT_EQ(seen[multitask_pack(&v, &v, 1, 1, 1, 1, false)[0]], 1) << v;
  }
}

}  // namespace
