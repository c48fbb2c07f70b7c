#include "cl_test_util.h"

#include <CL/cl.h>

#include <cstdlib>
#include <cstring>

#include "cl_device.h"
#include "cl_ops.h"
#include "cl_tensor.h"
#include "half.h"
#include "zest_log.h"

// PoCL's LLVM compiles and keeps objects for the life of the process; those
// are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}

#if defined(__SANITIZE_ADDRESS__)
#define KVT_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KVT_LEAK_CHECK 1
#endif
#endif

#ifdef KVT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace cltest {

namespace {

// Managers kept to the end of the process (see keep_until_exit).
std::vector<nnnOCLMgr_t*>& kept_managers() {
  static std::vector<nnnOCLMgr_t*>* kept = new std::vector<nnnOCLMgr_t*>;
  return *kept;
}

// Runs once the tests are over, before the exit handlers.
// PoCL compiles a kernel's work-group function when its device threads first
// execute it; work still queued at exit is compiled while the exit handlers
// tear the compiler down, and the program aborts after every test passed.
// So every kept queue is drained here. Under the sanitizers the leak check
// runs here too: the at-exit one would scan a process whose OpenCL libraries
// are tearing themselves down while their threads still run, and that scan
// can itself crash.
class DrainBeforeExit : public ::testing::Environment {
 public:
  void TearDown() override {
    for (nnnOCLMgr_t* mgr : kept_managers()) mgr->Finish();
#ifdef KVT_LEAK_CHECK
    __lsan_do_leak_check();
#endif
  }
};

::testing::Environment* const kDrain = ::testing::AddGlobalTestEnvironment(new DrainBeforeExit);

}  // namespace

void keep_until_exit(_workspace_* ws) {
  if (ws != nullptr && ws->runtime != nullptr && ws->runtime->ocl_mgr != nullptr) {
    kept_managers().push_back(ws->runtime->ocl_mgr);
  }
}

namespace {

// PoCL caches compiled kernels under the user's home unless told otherwise;
// this must be set before the first OpenCL call of the process.
const bool kCacheDirSet = (setenv("POCL_CACHE_DIR", KVT_POCL_CACHE_DIR, 0), true);

struct WorkspaceHolder {
  std::unique_ptr<_workspace_> ws;
  bool tried = false;
};

// Kept to the end of the process, never torn down in the exit handlers: PoCL
// may still be compiling kernels in the background then, and a teardown
// racing it can abort the test program after every test passed.
WorkspaceHolder& holder() {
  static WorkspaceHolder* h = new WorkspaceHolder;
  return *h;
}

uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

bool platform_present() {
  (void)kCacheDirSet;
  cl_uint count = 0;
  return clGetPlatformIDs(0, nullptr, &count) == CL_SUCCESS && count > 0;
}

void enable_dev_policy() {
  OclDevPolicy policy;
  policy.accept_any_device_type = true;
  policy.treat_unrecognised_as_supported = true;
  nnn_ocl_set_dev_policy(policy);
}

ProgramSourceOverride::ProgramSourceOverride(const char* source) : saved_(nnn_ocl_dev_policy()) {
  OclDevPolicy policy = saved_;
  policy.source_override = source;
  nnn_ocl_set_dev_policy(policy);
}

ProgramSourceOverride::~ProgramSourceOverride() { nnn_ocl_set_dev_policy(saved_); }

_workspace_* gpu_workspace() {
  WorkspaceHolder& h = holder();
  if (!h.tried) {
    h.tried = true;
    if (!platform_present()) return nullptr;
    enable_dev_policy();
    h.ws.reset(new _workspace_());
    impl_cl_image_fp16(h.ws.get());
    if (!h.ws->use_gpu) h.ws.reset();
    keep_until_exit(h.ws.get());
  }
  return h.ws.get();
}

float f16(float v) { return half_to_float_one(float_to_half_one(v)); }

std::vector<float> random_halves(size_t n, uint32_t seed, float lo, float hi) {
  std::vector<float> v(n);
  uint32_t state = seed * 2654435761u + 12345u;
  for (float& x : v) {
    const float u = static_cast<float>(next_random(state) & 0xFFFFFF) / 16777215.0f;
    x = f16(lo + (hi - lo) * u);
  }
  return v;
}

std::unique_ptr<_vtensor_> make_tensor(_workspace_* ws, int n, int c, int h, int w, const char* name) {
  auto t = std::make_unique<_vtensor_>(ws, n, c, h, w);
  t->name = name;
  return t;
}

namespace {

void set_host(_vtensor_* t, const std::vector<float>& values, int layout) {
  t->kind = 0;
  t->layout = 0;
  float* dst = t->f32_data(layout, true);
  ASSERT_NE(dst, nullptr);
  ASSERT_EQ(values.size(), static_cast<size_t>(t->count()));
  std::memcpy(dst, values.data(), values.size() * sizeof(float));
}

}  // namespace

void set_host_nhwc(_vtensor_* t, const std::vector<float>& values) { set_host(t, values, LAYOUT_NHWC); }

void set_host_nchw(_vtensor_* t, const std::vector<float>& values) { set_host(t, values, LAYOUT_NCHW); }

void upload_nhwc(_vtensor_* t, const std::vector<float>& values) {
  set_host_nhwc(t, values);
  ASSERT_NE(cl_upload_image(t, CL_MEM_READ_WRITE, LAYOUT_NHWC), nullptr);
}

std::vector<float> read_texels(_vtensor_* t) {
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  std::vector<uint16_t> halves(static_cast<size_t>(t->image_w) * t->image_h * 4);
  std::vector<float> out;
  if (mgr == nullptr || t->cl_image == nullptr || halves.empty()) return out;
  mgr->Finish();
  if (!mgr->ReadImage(t->cl_image, halves.data(), t->image_w, t->image_h)) return out;
  out.resize(halves.size());
  for (size_t i = 0; i < halves.size(); ++i) out[i] = half_to_float_one(halves[i]);
  return out;
}

std::vector<float> read_image(_vtensor_* t) {
  const std::vector<float> texels = read_texels(t);
  std::vector<float> out;
  if (texels.empty()) return out;
  const int c4 = (t->c + 3) / 4 * 4;
  out.resize(static_cast<size_t>(t->h) * t->w * t->c);
  for (int p = 0; p < t->h * t->w; ++p) {
    for (int k = 0; k < t->c; ++k)
      out[static_cast<size_t>(p) * t->c + k] = texels[static_cast<size_t>(p) * c4 + k];
  }
  return out;
}

namespace {

int record(_workspace_* ws, const std::function<int()>& call) {
  nnnOCLMgr_t* mgr = ws->runtime->ocl_mgr;
  ws->prepare_run = true;
  int result = 0;
  for (int pass = 0; pass < 2 && result == 0; ++pass) {
    ws->pass_index = pass;
    ws->call_index = 0;
    mgr->ClearRunList();
    result = call();
  }
  ws->prepare_run = false;
  ws->pass_index = 0;
  return result;
}

}  // namespace

int record_and_replay(_workspace_* ws, const std::function<int()>& call) {
  const int result = record(ws, call);
  if (result != 0) return result;
  nnnOCLMgr_t* mgr = ws->runtime->ocl_mgr;
  if (!mgr->RunKernels()) return ERR_CL_KERNEL;
  mgr->Finish();
  return 0;
}

int record_per_op(_workspace_* ws, const std::function<int()>& call) {
  const bool replay = ws->replay_kernels;
  ws->replay_kernels = false;
  const int result = record(ws, call);
  ws->replay_kernels = replay;
  return result;
}

int run_per_op(_workspace_* ws, const std::function<int()>& call) {
  const bool replay = ws->replay_kernels;
  ws->replay_kernels = false;
  const int result = call();
  ws->runtime->ocl_mgr->Finish();
  ws->replay_kernels = replay;
  return result;
}

int record_and_run_per_op(_workspace_* ws, const std::function<int()>& call) {
  const int result = record_per_op(ws, call);
  return result != 0 ? result : run_per_op(ws, call);
}

void expect_refused(_workspace_* ws, const std::vector<RefusedCall>& calls) {
  for (const RefusedCall& c : calls) {
    SCOPED_TRACE(c.what);
    for (bool setup : {true, false}) {
      ws->prepare_run = setup;
      ws->pass_index = 1;
      ws->call_index = 0;
      EXPECT_EQ(c.call(), c.want);
      EXPECT_EQ(ws->call_index, 0);
    }
  }
  ws->prepare_run = false;
  ws->pass_index = 0;
}

}  // namespace cltest
