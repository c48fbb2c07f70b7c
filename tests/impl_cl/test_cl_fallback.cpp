// With the development device policy off, as shipped: a machine without a
// GPU device (PoCL offers only a CPU device) fails the backend's set-up with
// the specified messages, and the caller falls back to the CPU. Its own
// process: the policy is process-wide.
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <vector>

#include "cl_ops.h"
#include "cl_test_util.h"
#include "impl_ids.h"
#include "log_capture.h"
#include "ocl_mgr.h"
#include "op_traits.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using cltest::platform_present;
using testsupport::LogCapture;

bool gpu_device_present() {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return false;
  std::vector<cl_platform_id> platforms(count);
  clGetPlatformIDs(count, platforms.data(), nullptr);
  for (cl_platform_id p : platforms) {
    cl_device_id d = nullptr;
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &d, nullptr) == CL_SUCCESS) return true;
  }
  return false;
}

int32_t net_init(_workspace_*) { return 0; }
int32_t net_run(_workspace_*, int32_t) { return 0; }
void net_uninit() {}

TEST(ClFallback, NoGpuDeviceLeavesTheEngineOnTheCpu) {
  if (gpu_device_present()) GTEST_SKIP() << "this machine has a GPU device";
  LogCapture log;
  zest_set_log(ZEST_LOG_DEBUG, nullptr);
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, net_init, net_run, net_uninit, "cl_image16", 1, nullptr, 0, 0), 0);
  zest_set_log(ZEST_LOG_ERROR, nullptr);
  EXPECT_FALSE(ws.use_gpu);
  EXPECT_EQ(ws.default_impl, IMPL_CL_IMAGE16);
  // Init stops at the device search (without any platform, before it, silently).
  EXPECT_EQ(log.contains("[Info]No Required Hardware to run OpenCL!!!!!!!", 6), platform_present());
  EXPECT_TRUE(log.contains("platform mum:", 3));
  EXPECT_EQ(log.contains("platform mum:0", 3), !platform_present());
  EXPECT_TRUE(log.contains("Set impl_cl_image_fp16 failed", 5));
  EXPECT_FALSE(log.contains("Set impl_cl_image_fp16 success"));
  nnnOCLMgr_t* mgr = ws.runtime->ocl_mgr;
  EXPECT_EQ(mgr->context, nullptr);
  EXPECT_EQ(mgr->queue, nullptr);
  EXPECT_EQ(mgr->program, nullptr);

  // The twenty operators are registered under id 18 all the same, and only those.
  const int registered[] = {OP_DATA,
                            OP_CONV,
                            OP_BATCHNORM,
                            OP_SCALE,
                            OP_RELU,
                            OP_MAXPOOLING,
                            OP_ESUM,
                            OP_INTERP,
                            OP_SOFTMAX,
                            OP_CONCAT,
                            OP_PRELU,
                            OP_AVGPOOLING,
                            OP_INNERPRODUCT,
                            OP_MASK_POSTPROCESSOR,
                            OP_RELUMA,
                            OP_DEPTH2SPACE,
                            OP_TENSORFLOW_SPLIT,
                            OP_PAD,
                            OP_SHUFFLECHANNEL,
                            OP_SPACE2DEPTH};
  int count = 0;
  for (int op = 0; op < OP_TABLE_COUNT; ++op) count += ws.op_impls[op].count(IMPL_CL_IMAGE16) != 0;
  EXPECT_EQ(count, 20);
  for (int op : registered) EXPECT_EQ(ws.op_impls[op].count(IMPL_CL_IMAGE16), 1u) << op;
  EXPECT_EQ(zest_find<OP_CONV>(&ws, IMPL_CL_IMAGE16), &cl_ops_conv_gpu_fp16);
  EXPECT_EQ(zest_find<OP_RELU>(&ws, IMPL_CL_IMAGE16), &cl_ops_relu_gpu_fp16);

  // An earlier success on the workspace does not survive a failed set-up.
  ws.use_gpu = true;
  impl_cl_image_fp16(&ws);
  EXPECT_FALSE(ws.use_gpu);

  // The caller's fallback.
  impl_uninit(&ws);
  ASSERT_EQ(impl_init(&ws, net_init, net_run, net_uninit, "COPT", 1, nullptr, 0, 0), 0);
  EXPECT_EQ(ws.default_impl, IMPL_COPT_NHWC);
  EXPECT_FALSE(ws.use_gpu);
  impl_uninit(&ws);
}

}  // namespace
