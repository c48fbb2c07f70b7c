// GPU test support: the development device policy, one workspace per test
// process with the "cl_image16" backend registered on the machine's OpenCL
// device (so the program is built once), and tensor helpers for uploads,
// read-back and fp16-rounded reference data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cl_device.h"
#include "ocl_mgr.h"
#include "vtensor.h"
#include "workspace.h"

namespace cltest {

// True when OpenCL offers at least one platform.
bool platform_present();

// Any device type, and an unrecognised model counts as usable.
void enable_dev_policy();

// While it lives, managers build `source` instead of the embedded program
// (the rest of the policy kept); the policy before it comes back after.
class ProgramSourceOverride {
 public:
  explicit ProgramSourceOverride(const char* source);
  ~ProgramSourceOverride();
  ProgramSourceOverride(const ProgramSourceOverride&) = delete;
  ProgramSourceOverride& operator=(const ProgramSourceOverride&) = delete;

 private:
  OclDevPolicy saved_;
};

// The process's GPU workspace (policy on), or NULL when the backend could
// not be set up. Its manager keeps every layer's kernel record, so layer
// names must be unique across the tests of a program.
_workspace_* gpu_workspace();
inline nnnOCLMgr_t* gpu_mgr() {
  _workspace_* ws = gpu_workspace();
  return ws != nullptr ? ws->runtime->ocl_mgr : nullptr;
}

// For a workspace kept to the end of the process (never torn down in the exit
// handlers): its queue is drained once the tests are over, so no device work
// runs while the process exits.
void keep_until_exit(_workspace_* ws);

// Skips without an OpenCL platform; fails when one exists but the backend
// cannot be set up on it.
#define CLTEST_REQUIRE_GPU()                                                         \
  do {                                                                               \
    if (!cltest::platform_present()) GTEST_SKIP() << "no OpenCL platform";           \
    ASSERT_NE(cltest::gpu_workspace(), nullptr) << "the GPU backend did not set up"; \
  } while (0)

// A float rounded to fp16 and back (the host encoder).
float f16(float v);

// Seeded values in [lo, hi], each representable in fp16.
std::vector<float> random_halves(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// A tensor of the workspace (its storage comes from the workspace).
std::unique_ptr<_vtensor_> make_tensor(_workspace_* ws, int n, int c, int h, int w, const char* name = "");

// Gives the tensor host float values in NHWC order (an owned copy).
void set_host_nhwc(_vtensor_* t, const std::vector<float>& values);
// The same, in NCHW order (weights, parameters).
void set_host_nchw(_vtensor_* t, const std::vector<float>& values);
// Host values, then uploaded into the tensor's image.
void upload_nhwc(_vtensor_* t, const std::vector<float>& values);

// The tensor's image as NHWC floats, c channels a pixel (waits for the queue).
std::vector<float> read_image(_vtensor_* t);
// All texels of the image, padding lanes included.
std::vector<float> read_texels(_vtensor_* t);

// One operator call through both set-up passes (the run list emptied before
// each), then a replay of the run list; the first failing result, else 0.
int record_and_replay(_workspace_* ws, const std::function<int()>& call);
// The set-up passes with replay off (nothing folds), then the call once
// more in per-op mode.
int record_per_op(_workspace_* ws, const std::function<int()>& call);
int run_per_op(_workspace_* ws, const std::function<int()>& call);
int record_and_run_per_op(_workspace_* ws, const std::function<int()>& call);

// An operator call that must be refused before it is counted.
struct RefusedCall {
  const char* what;
  std::function<int()> call;
  int32_t want;
};
// Each call in the recording pass and in a run: its code, and call_index
// left at 0. The workspace is left in run mode.
void expect_refused(_workspace_* ws, const std::vector<RefusedCall>& calls);

}  // namespace cltest
