// Convolution geometry records: a dilation or group of 0 in the layer's
// record is a plain layer, in the record itself and in every backend that
// builds its geometry from it, in the set-up pass and in normal runs; the
// filter bank that fits a record.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry.h"
#include "copt_ops.h"
#include "lowp_ops.h"
#include "opp_params.h"
#include "qopt_ops.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "workspace.h"

using namespace testsupport;

namespace {

// 4 -> 8 channels, 3x3, stride 1, pads 1, on 6x6.
opp_conv record(int dilation_h, int dilation_w, int group) {
  // Only the dilations and the group vary. A 6x6 output from a 3x3 kernel with pads 1 needs
  // dilation 1: (6 + 2 - 3) / 1 + 1 = 6. Dilation 2 gives (6 + 2 - 5) + 1 = 4.
  return opp_conv{8, 3, 3, 1, 1, 1, 1, 1, 1, dilation_h, dilation_w, group, 0, 1, 0, -1.0f};
}

TEST(ConvGeometry, ZeroDilationAndGroupReadAsOne) {
  _workspace_ ws;
  _vtensor_ in(&ws, 1, 4, 6, 6), out(&ws, 1, 8, 6, 6);
  struct Row {
    int dilation_h, dilation_w, group;
    int want_h, want_w, want_group;
    bool valid;
  };
  // Each zero reads as 1 independently of the other fields. Negative values pass through unchanged
  // and make the geometry invalid. Group 3 divides neither the 4 input nor the 8 output channels.
  const Row rows[] = {
      {1, 1, 1, 1, 1, 1, true},    {0, 0, 0, 1, 1, 1, true},
      {0, 1, 1, 1, 1, 1, true},    {1, 0, 1, 1, 1, 1, true},
      {1, 1, 0, 1, 1, 1, true},    {2, 0, 0, 2, 1, 1, false},  // a 6x6 output needs dilation 1
      {-1, 1, 1, -1, 1, 1, false}, {1, 1, -1, 1, 1, -1, false},
      {1, 1, 3, 1, 1, 3, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "dilation " << r.dilation_h << "x" << r.dilation_w << ", group " << r.group);
    // The record is combined with the same 4-channel input and 8-channel output tensors for every
    // row.
    const conv_geometry g = conv_geometry_of(record(r.dilation_h, r.dilation_w, r.group), in, out);
    EXPECT_EQ(g.dilation_h, r.want_h);
    EXPECT_EQ(g.dilation_w, r.want_w);
    EXPECT_EQ(g.group, r.want_group);
    // valid() is checked on its own: {2, 0, 0} maps its zeros to 1 yet stays invalid because of
    // the height dilation.
    EXPECT_EQ(g.valid(), r.valid);
  }
}

// The filter bank must be [out_c][in_c / group][kernel_h][kernel_w]
// exactly: one dimension off either way is a bank the kernels would read
// past or short of.
TEST(ConvGeometry, WeightsFitOnlyTheRecordsFilterBank) {
  _workspace_ ws;
  // Arguments: 8 channels on 6x6, a 3x3 kernel, dilations, pads and strides of 1. out_c is then
  // set to 16, so a bank transposed from [16][8] to [8][16] is told apart.
  conv_geometry dense = conv_geometry_grid(8, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
  dense.out_c = 16;
  conv_geometry grouped = dense;
  // Group 2 leaves 8 / 2 = 4 channels per filter.
  grouped.group = 2;
  conv_geometry depthwise = dense;
  // 8 groups over 8 channels give one channel per filter.
  depthwise.out_c = depthwise.group = 8;
  struct Row {
    const char* what;
    const conv_geometry* g;
    shape4 bank;
    bool fits;
  };
  const Row rows[] = {
      {"exact", &dense, {16, 8, 3, 3}, true},
      {"one filter fewer", &dense, {15, 8, 3, 3}, false},
      {"one filter more", &dense, {17, 8, 3, 3}, false},
      {"one channel fewer", &dense, {16, 7, 3, 3}, false},
      {"one channel more", &dense, {16, 9, 3, 3}, false},
      {"one row fewer", &dense, {16, 8, 2, 3}, false},
      {"one row more", &dense, {16, 8, 4, 3}, false},
      {"one column fewer", &dense, {16, 8, 3, 2}, false},
      {"one column more", &dense, {16, 8, 3, 4}, false},
      {"3x1 under 3x3", &dense, {16, 8, 3, 1}, false},
      {"transposed 8 -> 16", &dense, {8, 16, 3, 3}, false},
      {"group 2: half the channels", &grouped, {16, 4, 3, 3}, true},
      {"group 2: all the channels", &grouped, {16, 8, 3, 3}, false},
      {"depthwise: one channel a filter", &depthwise, {8, 1, 3, 3}, true},
      {"depthwise: every channel a filter", &depthwise, {8, 8, 3, 3}, false},
      {"depthwise: two channels a filter", &depthwise, {8, 2, 3, 3}, false},
      {"depthwise: one filter fewer", &depthwise, {7, 1, 3, 3}, false},
      {"depthwise: 3x1", &depthwise, {8, 1, 3, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.what << ": " << r.bank);
    // The bank tensor carries only a shape, and only the shape is checked.
    const _vtensor_ bank(&ws, r.bank.n, r.bank.c, r.bank.h, r.bank.w);
    EXPECT_EQ(r.g->weights_fit(bank), r.fits);
  }
}

// Each test runs between impl_init with no-op network callbacks and impl_uninit, and uses the
// fixture's workspace.
class ConvBackends : public ::testing::Test {
 protected:
  static int32_t net_init(_workspace_*) { return 0; }
  static int32_t net_run(_workspace_*, int32_t) { return 0; }
  static void net_uninit() {}

  void SetUp() override {
    // The backend list names every backend the test below calls. ASSERT_EQ in SetUp ends the test
    // if initialisation fails.
    ASSERT_EQ(impl_init(&ws, net_init, net_run, net_uninit, "copt|COPT|QOPT|lowp|LOWP", 2, nullptr, 0, 0), 0);
  }
  void TearDown() override { impl_uninit(&ws); }

  _workspace_ ws;
};

// Every backend gives a record of zeros exactly the output of the plain
// record, accepting it in the set-up pass as in the run.
TEST_F(ConvBackends, ARecordOfZerosComputesThePlainLayer) {
  using conv_fn =
      int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*, const opp_conv*);
  struct Backend {
    const char* name;
    conv_fn entry;
    bool quantised;
    bool deconv;  // weights input channels x output channels
  };
  // The deconvolution entries take weights with their first two dimensions swapped (see
  // deconv_w_s).
  const Backend backends[] = {
      {"copt", copt_ops_conv_nchw, false, false},
      {"COPT", copt_ops_conv_nhwc, false, false},
      {"QOPT", qopt_ops_conv_nhwc, true, false},
      {"lowp", lowp_ops_conv, true, false},
      {"LOWP", lowp_ops_conv_nhwc, true, false},
      {"lowp deconvolution", lowp_ops_deconv, true, true},
      {"LOWP deconvolution", lowp_ops_deconv_nhwc, true, true},
  };
  // A fixed seed gives the same inputs on every run and for every backend.
  std::mt19937 rng(28);
  const shape4 in_s{1, 4, 6, 6}, conv_w_s{8, 4, 3, 3}, deconv_w_s{4, 8, 3, 3}, out_s{1, 8, 6, 6};
  const std::vector<float> in_f = random_f32(rng, in_s.count()), w_f = random_f32(rng, conv_w_s.count()),
                           b_f = random_f32(rng, 8);
  const std::vector<uint8_t> in_q = random_u8(rng, in_s.count()), w_q = random_u8(rng, conv_w_s.count());
  const std::vector<int32_t> b_q = {-300, -100, 0, 5, 40, 100, 250, 700};
  for (const Backend& b : backends) {
    SCOPED_TRACE(b.name);
    std::vector<std::vector<float>> got_f;
    std::vector<std::vector<uint8_t>> got_q;
    // The plain record runs first (got_*[0]), then the record of zeros (got_*[1]).
    for (const opp_conv& p : {record(1, 1, 1), record(0, 0, 0)}) {
      // A fresh TensorSet per record builds both runs from the same data.
      TensorSet ts(&ws);
      _vtensor_* in = b.quantised ? ts.u8(in_s, kNCHW, in_q, {0.05f, 128}) : ts.f32(in_s, kNCHW, in_f);
      const shape4& w_s = b.deconv ? deconv_w_s : conv_w_s;
      _vtensor_* w = b.quantised ? ts.u8(w_s, kNCHW, w_q, {0.02f, 120}) : ts.f32(w_s, kNCHW, w_f);
      _vtensor_* bias = b.quantised ? ts.i32({1, 8, 1, 1}, kNCHW, b_q) : ts.f32({1, 8, 1, 1}, kNCHW, b_f);
      _vtensor_* out = b.quantised ? ts.u8_output(out_s, kNCHW, {0.1f, 100}) : ts.f32_output(out_s, kNCHW);
      // The set-up pass (prepare_run true) comes before the normal run, so both must accept the
      // record.
      for (bool setup : {true, false}) {
        ws.prepare_run = setup;
        ASSERT_EQ(b.entry("conv", &ws, in, out, w, bias, &p), 0) << (setup ? "set-up pass" : "run");
      }
      if (b.quantised) {
        got_q.push_back(read_u8(out, kNCHW));
      } else {
        got_f.push_back(read_f32(out, kNCHW));
      }
    }
    if (b.quantised) {
      // Quantised outputs can't hold NaN, so the plain run must at least differ from a buffer of
      // 0xA5 bytes.
      EXPECT_NE(got_q[0], std::vector<uint8_t>(out_s.count(), 0xA5));
      EXPECT_EQ(got_q[1], got_q[0]);
    } else {
      for (float v : got_f[0]) ASSERT_FALSE(std::isnan(v));
      // Exact equality, not a tolerance: a zero record must compute exactly what the plain record
      // computes.
      EXPECT_EQ(got_f[1], got_f[0]);
    }
  }
}

}  // namespace
