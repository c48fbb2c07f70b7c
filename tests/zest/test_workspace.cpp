/*
 * Tests _workspace_ and the impl_* entry points: construction defaults, how impl_init parses a
 * backend filter and registers backends, the set-up, frame and teardown paths on CPU and GPU,
 * worker pools, the scratch buffer and input shapes. The fixture swaps the six registrations,
 * three teardowns and the OpenCL lifecycle hooks for functions here that append to g_events, and
 * net_init, net_run and net_uninit do the same, so tests compare event lists in order. Global
 * switches steer those functions and are reset in SetUp, while TearDown restores the default
 * tables that the last test uses. Threads are counted from /proc/self/status.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "ocl_mgr.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

namespace {

// Everything the fakes saw, in order.
std::vector<std::string> g_events;
// Lets fake_cl turn use_gpu on, choosing between the GPU path and the fallback.
bool g_gpu_usable = false;
// Returned by the load hook; on the GPU path impl_prepare returns 1 when it is true and 0 when
// false.
bool g_load_result = false;

// A do-nothing entry; tests only check its presence in op_impls.
int dummy_op(const char*, _workspace_*) { return 0; }

// Stores an entry under OP_CONV at id; the ids used below are the values impl_init leaves in
// default_impl, such as 28 for COPT.
void put_entry(_workspace_* ws, int32_t id) {
  ws->op_impls[OP_CONV][id] = reinterpret_cast<OPS_ANY_FUNC>(dummy_op);
}

// Both float registrations create copt_pools only when absent, so registering copt and COPT
// together leaves a single pool.
void fake_copt(_workspace_* ws) {
  g_events.push_back("reg copt");
  put_entry(ws, 27);
  if (!ws->runtime->copt_pools) create_workers_pools(&ws->runtime->copt_pools);
}
void fake_COPT(_workspace_* ws) {
  g_events.push_back("reg COPT");
  put_entry(ws, 28);
  if (!ws->runtime->copt_pools) create_workers_pools(&ws->runtime->copt_pools);
}
void fake_QOPT(_workspace_* ws) {
  g_events.push_back("reg QOPT");
  put_entry(ws, 30);
  // Like the real registration: a fresh pool in place of an earlier one.
  qopt_destroy_workers_pools(ws);
  ws->runtime->qopt_pools[0] = new ZEST::WorkersPool();
}
// Sets use_gpu only when g_gpu_usable is true, which the GPU tests rely on.
void fake_cl(_workspace_* ws) {
  g_events.push_back("reg cl_image16");
  put_entry(ws, 18);
  if (g_gpu_usable) ws->use_gpu = true;
}
void fake_lowp(_workspace_* ws) {
  g_events.push_back("reg lowp");
  put_entry(ws, 4);
}
void fake_LOWP(_workspace_* ws) {
  g_events.push_back("reg LOWP");
  put_entry(ws, 12);
}
// Backends 4 and 5 share this teardown, yet after a COPT|QOPT init CpuLifecycle expects its event
// once.
void fake_lowp_teardown(_workspace_*) { g_events.push_back("lowp_uninit"); }
void fake_cl_teardown(_workspace_*) { g_events.push_back("cl_uninit"); }

// Result of the kernel replay; false makes impl_run return ERR_CL_KERNEL.
bool g_enqueue_ok = true;
bool fake_run_kernels(nnnOCLMgr_t*) {
  g_events.push_back("run_kernels");
  return g_enqueue_ok;
}
// Records the count impl_prepare passed on, so 3 gives "load 3".
bool fake_load(nnnOCLMgr_t*, oclGroupTuneInfo*, int count) {
  g_events.push_back("load " + std::to_string(count));
  return g_load_result;
}
void fake_clear_run_list(nnnOCLMgr_t*) { g_events.push_back("clear_run_list"); }
void fake_clear_image_pool(nnnOCLMgr_t*) { g_events.push_back("clear_image_pool"); }

// A network that records what the engine does with it.
int32_t g_fail_frame = -1;
int32_t g_frames = 0;
int32_t g_setup_status = 0;  // what the set-up run leaves in status
// Runs set-up through impl_prepare with prepare_run true, then clears it and calls
// hook_net_init_end, so impl_net_init yields one net_run with prepare=1.
int32_t net_init(_workspace_* ws) {
  g_events.push_back("net_init");
  ws->prepare_run = true;
  impl_prepare(ws, nullptr, 0);
  ws->prepare_run = false;
  hook_net_init_end(ws);
  return 0;
}
// call_index is logged before the increment, so the event shows the value the engine passed in.
int32_t net_run(_workspace_* ws, int32_t) {
  g_events.push_back("net_run call_index=" + std::to_string(ws->call_index) +
                     " pass=" + std::to_string(ws->pass_index) +
                     " prepare=" + std::to_string(ws->prepare_run));
  ws->call_index++;
  if (ws->prepare_run) {
    g_events.push_back("status at set-up " + std::to_string(ws->status));
    if (g_setup_status != 0) ws->status = g_setup_status;
  }
  // Short-circuit keeps set-up runs from advancing g_frames: with g_fail_frame 1 the first frame
  // passes and the second fails.
  if (!ws->prepare_run && g_frames++ == g_fail_frame) ws->status = -5;
  return 0;
}
void net_uninit() { g_events.push_back("net_uninit"); }

// Threads of the process now. Sanitizer runtimes start a helper thread with
// the first thread, so baselines are taken after one.
int thread_count();
int baseline_threads() {
  pid_t tid = 0;
  // The kernel thread id names the task directory under /proc, which a std::thread id does not.
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  // The joined thread can linger in the task list for a moment: the baseline
  // is taken once it has gone.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // At most 10000 waits of one millisecond, so a thread that never leaves cannot hang the test.
  for (int i = 0; i < 10000 && access(task.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread_count();
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) drops the eight characters of "Threads:", and stoi skips the whitespace before the
    // number; -1 means the line was missing.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A joined thread can linger in the process's task list for a moment after
// its join returned, so counts are awaited.
int settled_thread_count(int expected) {
  // The last count is returned even when it never matched, so a failing EXPECT shows the real
  // number.
  int n = thread_count();
  for (int i = 0; i < 10000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

class Workspace : public ::testing::Test {
 protected:
  // Every switch is reset so one test's settings cannot reach the next.
  void SetUp() override {
    g_events.clear();
    g_gpu_usable = false;
    g_load_result = false;
    g_enqueue_ok = true;
    g_fail_frame = -1;
    g_frames = 0;
    g_setup_status = 0;
    // Slots 0 to 5 get copt, COPT, QOPT, cl_image16, lowp and LOWP; FilterTable shows
    // registrations run in this slot order whatever the filter order.
    zest_backend_table& t = zest_backends();
    t.backends[0].registration = fake_copt;
    t.backends[1].registration = fake_COPT;
    t.backends[2].registration = fake_QOPT;
    t.backends[3].registration = fake_cl;
    t.backends[4].registration = fake_lowp;
    t.backends[5].registration = fake_LOWP;
    t.backends[3].teardown = fake_cl_teardown;
    t.backends[4].teardown = fake_lowp_teardown;
    t.backends[5].teardown = fake_lowp_teardown;
    zest_ocl_lifecycle() = {fake_run_kernels, fake_load, fake_clear_run_list,
                            fake_clear_image_pool};
    // Debug level so the cost lines of the GPU prepare reach LogCapture.
    zest_set_log(ZEST_LOG_DEBUG, nullptr);
  }
  void TearDown() override {
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    // Restoring the default tables lets the built-in registration test at the end run the real
    // registrations.
    zest_backends() = zest_default_backends();
    zest_ocl_lifecycle() = zest_default_ocl_lifecycle();
  }

  int32_t init(_workspace_* ws, const std::string& filter, int32_t nthread = 4,
               uint8_t* pool_buf = nullptr, int32_t pool_size = 0) {
    return impl_init(ws, net_init, net_run, net_uninit, filter, nthread, pool_buf, pool_size, 0);
  }

  // Names of the registrations in the order they ran.
  std::vector<std::string> registrations() const {
    std::vector<std::string> out;
    for (const std::string& e : g_events) {
      if (e.rfind("reg ", 0) == 0) out.push_back(e.substr(4));
    }
    return out;
  }

  testsupport::LogCapture log_;
};

TEST_F(Workspace, ConstructionState) {
  _workspace_ ws;
  // A new workspace has its runtime record, an OpenCL manager and an ownerless dummy tensor, and
  // none of what impl_init sets.
  ASSERT_NE(ws.runtime, nullptr);
  EXPECT_NE(ws.runtime->ocl_mgr, nullptr);
  ASSERT_NE(ws.dummy_tensor, nullptr);
  EXPECT_EQ(ws.dummy_tensor->kind, 0);
  EXPECT_EQ(ws.dummy_tensor->fuse_state, -1);
  EXPECT_EQ(ws.dummy_tensor->owner, nullptr);
  EXPECT_TRUE(ws.replay_kernels);
  EXPECT_EQ(ws.default_impl, 0);
  EXPECT_EQ(ws.nthread, 0);
  EXPECT_EQ(ws.memp, nullptr);
  EXPECT_EQ(ws.net_run, nullptr);
  EXPECT_STREQ(ws.model_name, "");
  EXPECT_EQ(ws.runtime->q8_input, 0u);
  EXPECT_EQ(zest_version(), "libzest_0.9.8_May 24 2019_20:31:28");
  EXPECT_EQ(zest_init(4, 0, 1), 0);
  EXPECT_TRUE(log_.contains("Enter nthread = 4, enable_hvx = 0, enable_gpu = 1"));
}

// registered lists names in registration order; nthread_after is ws.nthread after the call.
struct FilterCase {
  const char* filter;
  int32_t nthread;
  int32_t result;
  std::vector<std::string> registered;
  int32_t default_impl;  // 99: the value before the call stays
  int32_t nthread_after;
};

// Registration follows slot order while default_impl comes from the first filter name found in the
// supported list, so "QOPT|COPT" registers COPT then QOPT yet picks 30. Empty tokens are skipped
// and unknown ones ignored; with no known name impl_init returns ERR_CORE_PARAM and stores neither
// net_run nor nthread. An nthread of 0 or below becomes 1.
TEST_F(Workspace, FilterTable) {
  const FilterCase cases[] = {
      {"", 4, ERR_CORE_PARAM, {}, 99, 0},
      {"|", 4, ERR_CORE_PARAM, {}, 99, 0},
      {"||", 4, ERR_CORE_PARAM, {}, 99, 0},
      {"xyz|nope", 4, ERR_CORE_PARAM, {}, 99, 0},
      {"COPT", 4, 0, {"COPT"}, 28, 4},
      {"COPT|QOPT", 4, 0, {"COPT", "QOPT"}, 28, 4},
      {"QOPT|COPT", 4, 0, {"COPT", "QOPT"}, 30, 4},
      {"copt|COPT", 2, 0, {"copt", "COPT"}, 27, 2},
      {"|QOPT|", 4, 0, {"QOPT"}, 30, 4},
      {"cl_image16", 4, 0, {"cl_image16"}, 18, 4},
      {"LOWP|lowp", 4, 0, {"lowp", "LOWP"}, 12, 4},
      // "PT" occurs in the supported list, so it is chosen, but names no backend.
      {"PT|COPT", 4, ERR_CORE_PARAM, {"COPT"}, 99, 4},
      {"COPT", 0, 0, {"COPT"}, 28, 1},
      {"COPT", -3, 0, {"COPT"}, 28, 1},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::string("filter '") + c.filter + "' nthread " + std::to_string(c.nthread));
    g_events.clear();
    log_.clear();
    _workspace_ ws;
    ws.default_impl = 99;
    EXPECT_EQ(init(&ws, c.filter, c.nthread), c.result);
    EXPECT_EQ(registrations(), c.registered);
    EXPECT_EQ(ws.default_impl, c.default_impl);
    EXPECT_EQ(ws.nthread, c.nthread_after);
    // net_run is stored whenever some backend registered, even when the result is an error, as
    // with "PT|COPT".
    const bool stored = !c.registered.empty();
    EXPECT_EQ(ws.net_run != nullptr, stored);
    if (c.registered.empty()) {
      EXPECT_TRUE(log_.contains("not support, Errorcode = 0xf0000003 support: "
                                "QOPT|cl_image16|lowp|LOWP|copt|COPT"));
      continue;
    }
    EXPECT_TRUE(log_.contains("Enter filter = " + std::string(c.filter) +
                              ", nthread = " + std::to_string(c.nthread)));
    char leave[96];
    // The leave line prints the result in hex and the final default_impl, which for "PT|COPT" is
    // still 99.
    std::snprintf(leave, sizeof(leave), "Leave Status = 0x%x Success ops_spec %d",
                  static_cast<unsigned>(c.result), c.default_impl);
    EXPECT_TRUE(log_.contains(leave)) << log_.dump();
    // This error line appears exactly in the cases whose result is nonzero.
    EXPECT_EQ(log_.contains("default ops_spc not init Errorcode = 0xf0000003"), c.result != 0);
    for (const std::string& name : c.registered) {
      EXPECT_TRUE(log_.contains("set " + name + " success"));
    }
  }
}

TEST_F(Workspace, BothFloatBackendsShareOneRegistry) {
  _workspace_ ws;
  ASSERT_EQ(init(&ws, "copt|COPT"), 0);
  ASSERT_NE(ws.runtime->copt_pools, nullptr);
  // One pool, because the second registration found the one the first created.
  EXPECT_EQ(ws.runtime->copt_pools->pools.size(), 1u);
}

TEST_F(Workspace, NullArgumentsChangeNothing) {
  _workspace_ ws;
  struct {
    _workspace_* ws;
    NET_INIT_FUNC init;
    NET_RUN_FUNC run;
    NET_UNINIT_FUNC uninit;
  } cases[] = {{nullptr, net_init, net_run, net_uninit},
               {&ws, nullptr, net_run, net_uninit},
               {&ws, net_init, nullptr, net_uninit},
               {&ws, net_init, net_run, nullptr}};
  for (auto& c : cases) {
    log_.clear();
    // Each case nulls one argument, and each must fail with ERR_CORE_NULL_ARG and an
    // error-priority log line, with nothing registered afterwards.
    EXPECT_EQ(impl_init(c.ws, c.init, c.run, c.uninit, "COPT", 4, nullptr, 0, 0),
              ERR_CORE_NULL_ARG);
    EXPECT_TRUE(log_.contains("return error 0xf0000018 in moudle 0", ANDROID_LOG_ERROR));
  }
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(ws.net_run, nullptr);
  EXPECT_EQ(ws.nthread, 0);

  // Nothing stored: the other entry points refuse instead of calling NULL.
  EXPECT_EQ(impl_net_init(&ws), ERR_CORE_NULL_ARG);
  EXPECT_EQ(impl_prepare(&ws, nullptr, 0), ERR_CORE_NULL_ARG);
  EXPECT_EQ(impl_run(&ws), ERR_CORE_NULL_ARG);
  impl_net_uninit(&ws);
  EXPECT_EQ(impl_run(nullptr), ERR_CORE_NULL_ARG);
  impl_uninit(nullptr);
  // A null workspace pointer prints as "(nil)" or as a form starting with "0" depending on the C
  // library, so either is accepted.
  EXPECT_TRUE(log_.contains("Enter (nil)") || log_.contains("Enter 0"));
}

TEST_F(Workspace, WorkspaceWithoutRuntimeRecordRefusesInit) {
  _workspace_ ws;  // as left by a construction whose allocation failed
  delete ws.runtime->ocl_mgr;
  delete ws.runtime;
  // Both objects are freed and runtime nulled, leaving a workspace that init must refuse and
  // impl_uninit below must still accept.
  ws.runtime = nullptr;
  EXPECT_EQ(init(&ws, "COPT|QOPT"), ERR_CORE_NULL_ARG);
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(ws.net_run, nullptr);
  EXPECT_TRUE(log_.contains("workspace has no runtime record", ANDROID_LOG_ERROR));
  impl_uninit(&ws);
}

TEST_F(Workspace, CpuLifecycle) {
  _workspace_ ws;
  ASSERT_EQ(init(&ws, "COPT|QOPT"), 0);
  // A nonzero call_index shows that the CPU set-up run does not reset it: net_run logs 5.
  ws.call_index = 5;
  g_events.clear();
  ASSERT_EQ(impl_net_init(&ws), 0);
  // One set-up run, without resetting the call counter.
  EXPECT_EQ(g_events, (std::vector<std::string>{"net_init", "net_run call_index=5 pass=0 prepare=1",
                                                "status at set-up 0"}));
  EXPECT_FALSE(ws.prepare_run);
  ws.prepare_run = true;
  // With prepare_run set, a good set-up pass returns 1 and a failed one returns the status the
  // layer left, here -7.
  EXPECT_EQ(impl_prepare(&ws, nullptr, 0), 1);
  g_setup_status = -7;  // a layer whose set-up failed
  EXPECT_EQ(impl_prepare(&ws, nullptr, 0), -7);
  // An earlier failure neither skips the next set-up pass nor is reported by it.
  g_setup_status = 0;
  g_events.clear();
  // status is 0 again when net_run starts, so the -7 of the previous pass is not carried over.
  EXPECT_EQ(impl_prepare(&ws, nullptr, 0), 1);
  EXPECT_EQ(g_events.back(), "status at set-up 0");
  ws.prepare_run = false;

  // A failed layer spoils its own frame only.
  g_frames = 0;
  g_fail_frame = 1;
  // A good frame returns 1; frame 1 fails with -5, which impl_status reports until the next good
  // frame sets it back to 0.
  EXPECT_EQ(impl_run(&ws), 1);
  EXPECT_EQ(impl_run(&ws), -5);
  EXPECT_EQ(impl_status(&ws), -5);
  EXPECT_EQ(impl_run(&ws), 1);
  EXPECT_EQ(impl_status(&ws), 0);

  g_events.clear();
  impl_net_uninit(&ws);
  impl_uninit(&ws);
  // Network teardown comes first, then the backend teardowns, lowp before cl, then the image pool
  // is cleared.
  EXPECT_EQ(g_events, (std::vector<std::string>{"net_uninit", "lowp_uninit", "cl_uninit",
                                                "clear_image_pool"}));
}

TEST_F(Workspace, GpuPrepareRecordsTwiceThenLoadsGroupSizes) {
  g_gpu_usable = true;
  for (bool loaded : {false, true}) {
    g_load_result = loaded;
    _workspace_ ws;
    ASSERT_EQ(init(&ws, "cl_image16"), 0);
    ASSERT_TRUE(ws.use_gpu);
    // Unlike the CPU set-up, each GPU recording pass restarts call_index at 0, so the 7 never
    // shows.
    ws.call_index = 7;
    g_events.clear();
    log_.clear();
    // With prepare_run left false, impl_prepare runs two passes, each after clearing the run list,
    // then loads group sizes with the given count, and returns 1 or 0 as the load succeeded.
    EXPECT_EQ(impl_prepare(&ws, nullptr, 3), loaded ? 1 : 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{
                            "clear_run_list", "net_run call_index=0 pass=0 prepare=0",
                            "clear_run_list", "net_run call_index=0 pass=1 prepare=0",
                            "load 3"}));
    EXPECT_EQ(ws.pass_index, 1);
    // The null weight-bias dump argument is only a warning.
    EXPECT_TRUE(log_.contains("bDumpWeightBias is null", ANDROID_LOG_WARN));
    for (const char* step : {"--pesudo_run 0-- cost:", "--pesudo_run 1-- cost:",
                             "--load group sizes-- cost:"}) {
      EXPECT_TRUE(log_.contains(step, ANDROID_LOG_DEBUG)) << step;
    }

    // Frames replay the recorded kernels; without replay the runner runs.
    g_events.clear();
    // The replayed frame only calls run_kernels; the second frame runs the network with the
    // counters the last pass left, pass 1 and call_index 1, since pass 1 counted from 0 to 1.
    EXPECT_EQ(impl_run(&ws), 1);
    ws.replay_kernels = false;
    EXPECT_EQ(impl_run(&ws), 1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"run_kernels",
                                                  "net_run call_index=1 pass=1 prepare=0"}));

    // A replay whose enqueue failed is not a good frame.
    ws.replay_kernels = true;
    g_enqueue_ok = false;
    // A failed enqueue makes the frame return ERR_CL_KERNEL, and the next good enqueue returns 1
    // again.
    EXPECT_EQ(impl_run(&ws), ERR_CL_KERNEL);
    g_enqueue_ok = true;
    EXPECT_EQ(impl_run(&ws), 1);
  }
}

TEST_F(Workspace, GpuPrepareReportsAFailedRecording) {
  g_gpu_usable = true;
  g_load_result = true;
  _workspace_ ws;
  ASSERT_EQ(init(&ws, "cl_image16"), 0);
  g_setup_status = ERR_CL_MALLOC;  // a layer that could not build its kernel
  // prepare_run set makes net_run apply g_setup_status, so the set-up error survives both passes
  // and the load.
  ws.prepare_run = true;
  g_events.clear();
  // The set-up error is the result even though the load succeeded.
  EXPECT_EQ(impl_prepare(&ws, nullptr, 1), ERR_CL_MALLOC);
  EXPECT_EQ(g_events.back(), "load 1");  // every step still ran
  // The short run list is not replayed as if it were the network.
  ws.prepare_run = false;
  g_events.clear();
  // The frame returns the set-up error without replaying or running anything.
  EXPECT_EQ(impl_run(&ws), ERR_CL_MALLOC);
  EXPECT_TRUE(g_events.empty());
  // The next set-up pass starts clean, and frames replay again.
  ws.prepare_run = true;
  g_setup_status = 0;
  EXPECT_EQ(impl_prepare(&ws, nullptr, 1), 1);
  ws.prepare_run = false;
  g_events.clear();
  EXPECT_EQ(impl_run(&ws), 1);
  EXPECT_EQ(g_events, std::vector<std::string>{"run_kernels"});
}

TEST_F(Workspace, GpuFallbackToCpuLeavesNothingBehind) {
  // The baseline is taken before any pool exists.
  const int threads_before = baseline_threads();
  _workspace_ ws;
  ASSERT_EQ(init(&ws, "cl_image16"), 0);
  // With g_gpu_usable false the GPU registration succeeds without use_gpu and default_impl is
  // still 18, so the caller uninits and inits again with CPU backends.
  EXPECT_FALSE(ws.use_gpu);
  EXPECT_EQ(ws.default_impl, 18);
  impl_uninit(&ws);
  ASSERT_EQ(init(&ws, "COPT|QOPT"), 0);
  EXPECT_EQ(ws.default_impl, 28);
  // The GPU entry stays in the table, where nothing selects it.
  EXPECT_EQ(ws.op_impls[OP_CONV].count(18), 1u);
  EXPECT_EQ(ws.op_impls[OP_CONV].count(28), 1u);

  // Workers in both pools, tensors in every list, the dummy among the weights.
  std::vector<int> sink(8, 0);
  // A task that counts its run in one sink slot.
  struct Touch : ZEST::Task {
    explicit Touch(int* p) : p_(p) {}
    void Run() override { ++*p_; }
    int* p_;
  };
  get_workers_pool(&ws)->Execute({new Touch(&sink[0]), new Touch(&sink[1]), new Touch(&sink[2])});
  static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools[0])
      ->Execute({new Touch(&sink[3]), new Touch(&sink[4])});
  // Three tasks on one pool and two on the other add three threads; later checks show three tasks
  // adding two workers and two tasks adding one.
  EXPECT_EQ(settled_thread_count(threads_before + 3), threads_before + 3);
  _vtensor_* weight = new _vtensor_(&ws, 1, 2, 3, 4);
  ASSERT_NE(weight->f32_data(LAYOUT_NCHW, false), nullptr);
  // Duplicates, the dummy tensor and a null pointer in weights: impl_uninit is expected to empty
  // the list with these in it and leave the dummy alive.
  ws.weights = {weight, ws.dummy_tensor, nullptr, weight, ws.dummy_tensor};
  ws.blobs.emplace_back(&ws, 1, 1, 2, 2);
  ASSERT_NE(ws.blobs.back().u8_data(LAYOUT_NHWC, false), nullptr);
  ws.inputs.emplace_back(&ws);
  ws.outputs.emplace_back(&ws);

  // Uninit must stop every worker, bringing the thread count back to baseline, empty weights and
  // blobs and drop both pools.
  impl_uninit(&ws);
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  EXPECT_TRUE(ws.weights.empty());
  EXPECT_TRUE(ws.blobs.empty());
  EXPECT_EQ(ws.runtime->copt_pools, nullptr);
  EXPECT_TRUE(ws.runtime->qopt_pools.empty());
  ASSERT_NE(ws.dummy_tensor, nullptr);  // deleted by the destructor only

  log_.clear();
  impl_uninit(&ws);  // harmless a second time
  // The second call still logs one Enter and one Leave.
  EXPECT_EQ(log_.count("Enter 0x"), 1);
  EXPECT_EQ(log_.count("Leave"), 1);
}

TEST_F(Workspace, DestructionAndReinitReleaseWhatTheyReplace) {
  const int threads_before = baseline_threads();
  alignas(32) static uint8_t block_a[1024];
  alignas(32) static uint8_t block_b[1024];
  {
    _workspace_ ws;
    ASSERT_EQ(init(&ws, "QOPT", 4, block_a, sizeof(block_a)), 0);
    ASSERT_NE(ws.memp, nullptr);
    // The caller's block becomes the memory pool base.
    EXPECT_EQ(ws.memp->base, block_a);
    struct Nop : ZEST::Task {
      void Run() override {}
    };
    static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools[0])
        ->Execute({new Nop, new Nop, new Nop});
    EXPECT_EQ(settled_thread_count(threads_before + 2), threads_before + 2);

    // A second impl_init without impl_uninit: the old pool and its workers go.
    ASSERT_EQ(init(&ws, "QOPT", 4, block_b, sizeof(block_b)), 0);
    EXPECT_EQ(ws.memp->base, block_b);
    // The replaced pool's two workers are gone.
    EXPECT_EQ(settled_thread_count(threads_before), threads_before);
    static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools[0])->Execute({new Nop, new Nop});
    ws.weights.push_back(new _vtensor_(&ws, 1, 1, 1, 8));
    ASSERT_NE(ws.weights.back()->u8_data(LAYOUT_NCHW, false), nullptr);
    // The new pool's two tasks add one worker, and a weight holds pool memory, both left for the
    // destructor.
    EXPECT_EQ(settled_thread_count(threads_before + 1), threads_before + 1);
  }  // never torn down: the destructor does it
  // Destruction alone stopped the workers.
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);

  // A failed impl_init keeps its registrations; destruction releases them.
  {
    _workspace_ ws;
    // "PT|QOPT" fails yet QOPT registered and created its pool, which the end of the scope must
    // release.
    ASSERT_EQ(init(&ws, "PT|QOPT"), ERR_CORE_PARAM);
    EXPECT_EQ(ws.runtime->qopt_pools.size(), 1u);
  }
}

TEST_F(Workspace, ScratchBufferGrowsWithTheLargestWeight) {
  _workspace_ ws;
  // Before init there is no registry, so no scratch buffer.
  EXPECT_EQ(ws_scratch_buffer(&ws), nullptr);
  ASSERT_EQ(init(&ws, "COPT"), 0);
  workers_pools* registry = ws.runtime->copt_pools;
  registry->max_weight_count = 10;
  void* first = ws_scratch_buffer(&ws);
  ASSERT_NE(first, nullptr);
  // The same weight count returns the same buffer.
  EXPECT_EQ(ws_scratch_buffer(&ws), first);
  // Both lower bounds equal 4 * count + 16: 10 gives 56 and 5000 gives 20016.
  EXPECT_GE(registry->scratch_capacity, 56u);
  registry->max_weight_count = 5000;
  char* grown = static_cast<char*>(ws_scratch_buffer(&ws));
  ASSERT_NE(grown, nullptr);
  EXPECT_GE(registry->scratch_capacity, 20016u);
  grown[20015] = 1;  // the whole size is usable

  log_.clear();
  registry->max_weight_count = INT_MAX;  // more than an int can ask for
  // INT_MAX weights need more bytes than an int holds, so the call fails with an error log and the
  // old buffer stays owned.
  EXPECT_EQ(ws_scratch_buffer(&ws), nullptr);
  EXPECT_TRUE(log_.contains("scratch buffer", ANDROID_LOG_ERROR));
  EXPECT_EQ(registry->scratch, grown);  // the old buffer is still owned
}

TEST_F(Workspace, InputShapes) {
  _workspace_ ws;
  // Setting index 2 grows the table to 3 entries and zero-fills indices 0 and 1.
  set_input_shape(&ws, 2, {1, 3, 64, 48});
  ASSERT_EQ(ws.input_shapes.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ws.input_shapes[i].n | ws.input_shapes[i].c | ws.input_shapes[i].h |
                  ws.input_shapes[i].w,
              0);
  }
  EXPECT_EQ(ws.input_shapes[2].h, 64);
  // An existing index is overwritten without growth.
  set_input_shape(&ws, 0, {1, 1, 2, 2});
  EXPECT_EQ(ws.input_shapes.size(), 3u);
  EXPECT_EQ(ws.input_shapes[0].w, 2);
  // A negative index is rejected with an error log and the table is left as it was.
  set_input_shape(&ws, -1, {1, 1, 1, 1});
  EXPECT_EQ(ws.input_shapes.size(), 3u);
  EXPECT_TRUE(log_.contains("bad index -1", ANDROID_LOG_ERROR));
}

}  // namespace

namespace {

// The registrations of this build: the GPU one fails like a device that
// cannot be set up, so the caller's fallback to the CPU filter runs.
TEST(WorkspaceBuiltInBackends, GpuFilterLeavesUseGpuFalse) {
  testsupport::LogCapture log;
  // Warning level so the failed-GPU warning is captured.
  zest_set_log(ZEST_LOG_WARNING, nullptr);
  _workspace_ ws;
  // No fixture here, so the default registrations run.
  const int32_t result =
      impl_init(&ws, net_init, net_run, net_uninit, "cl_image16", 4, nullptr, 0, 0);
  zest_set_log(ZEST_LOG_ERROR, nullptr);
  ASSERT_EQ(result, 0);
  EXPECT_FALSE(ws.use_gpu);
  EXPECT_EQ(ws.default_impl, 18);
  EXPECT_TRUE(log.contains("Set impl_cl_image_fp16 failed", ANDROID_LOG_WARN));
  impl_uninit(&ws);
  // The CPU filter after uninit is the fallback the GPU failure calls for.
  ASSERT_EQ(impl_init(&ws, net_init, net_run, net_uninit, "COPT|QOPT", 4, nullptr, 0, 0), 0);
  EXPECT_EQ(ws.default_impl, 28);
  impl_uninit(&ws);
}

}  // namespace
