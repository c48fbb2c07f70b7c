// Convolution geometry records: a dilation or group of 0 in the layer's
// record is a plain layer, in the record itself and in every backend that
// builds its geometry from it, in the set-up pass and in normal runs.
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
    const conv_geometry g = conv_geometry_of(record(r.dilation_h, r.dilation_w, r.group), in, out);
    EXPECT_EQ(g.dilation_h, r.want_h);
    EXPECT_EQ(g.dilation_w, r.want_w);
    EXPECT_EQ(g.group, r.want_group);
    EXPECT_EQ(g.valid(), r.valid);
  }
}

class ConvBackends : public ::testing::Test {
 protected:
  static int32_t net_init(_workspace_*) { return 0; }
  static int32_t net_run(_workspace_*, int32_t) { return 0; }
  static void net_uninit() {}

  void SetUp() override {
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
  const Backend backends[] = {
      {"copt", copt_ops_conv_nchw, false, false},
      {"COPT", copt_ops_conv_nhwc, false, false},
      {"QOPT", qopt_ops_conv_nhwc, true, false},
      {"lowp", lowp_ops_conv, true, false},
      {"LOWP", lowp_ops_conv_nhwc, true, false},
      {"lowp deconvolution", lowp_ops_deconv, true, true},
      {"LOWP deconvolution", lowp_ops_deconv_nhwc, true, true},
  };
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
    for (const opp_conv& p : {record(1, 1, 1), record(0, 0, 0)}) {
      TensorSet ts(&ws);
      _vtensor_* in = b.quantised ? ts.u8(in_s, kNCHW, in_q, {0.05f, 128}) : ts.f32(in_s, kNCHW, in_f);
      const shape4& w_s = b.deconv ? deconv_w_s : conv_w_s;
      _vtensor_* w = b.quantised ? ts.u8(w_s, kNCHW, w_q, {0.02f, 120}) : ts.f32(w_s, kNCHW, w_f);
      _vtensor_* bias = b.quantised ? ts.i32({1, 8, 1, 1}, kNCHW, b_q) : ts.f32({1, 8, 1, 1}, kNCHW, b_f);
      _vtensor_* out = b.quantised ? ts.u8_output(out_s, kNCHW, {0.1f, 100}) : ts.f32_output(out_s, kNCHW);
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
      EXPECT_NE(got_q[0], std::vector<uint8_t>(out_s.count(), 0xA5));
      EXPECT_EQ(got_q[1], got_q[0]);
    } else {
      for (float v : got_f[0]) ASSERT_FALSE(std::isnan(v));
      EXPECT_EQ(got_f[1], got_f[0]);
    }
  }
}

}  // namespace
