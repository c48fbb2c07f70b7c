/*
 * Runs one recorded and replayed GPU fp16 clamp-activation call over 60 random halves and requires
 * each output to equal its input clamped to [0, 0.5].
 */
#include "cl_ops.h"
#include "cl_test_util.h"
#include "log_capture.h"

TEST(ClSmoke, Relu) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  auto in = cltest::make_tensor(ws, 1, 5, 3, 4, "in");
  auto out = cltest::make_tensor(ws, 1, 5, 3, 4, "out");
  // 60 values fill the 1x5x3x4 tensor exactly, one per element, drawn with seed 1.
  auto v = cltest::random_halves(60, 1);
  cltest::upload_nhwc(in.get(), v);
  testsupport::LogCapture log;
  ASSERT_EQ(cltest::record_and_replay(ws, [&] { return cl_ops_reluma_gpu_fp16("relu1", ws, in.get(), out.get(), 0.5f); }), 0);
  auto r = cltest::read_image(out.get());
  ASSERT_EQ(r.size(), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(r[i], std::min(std::max(v[i], 0.0f), 0.5f)) << i;
}
