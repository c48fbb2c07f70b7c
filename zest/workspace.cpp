// Workspace construction and the engine lifecycle: impl_init through
// impl_uninit.
#include "workspace.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "cpu_split.h"
#include "impl_ids.h"
#include "ocl_mgr.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("zest/libzest");


namespace {

const char kSupportedFilters[] = "QOPT|cl_image16|lowp|LOWP|copt|COPT";
const char kVersion[] = "libzest_0.9.8_May 24 2019_20:31:28";

bool default_run_kernels(nnnOCLMgr_t* mgr) { return mgr->RunKernels(); }
bool default_load_group_sizes(nnnOCLMgr_t* mgr, oclGroupTuneInfo* table, int count) {
  return mgr->LoadKernelsGroupSize(table, count);
}
void default_clear_run_list(nnnOCLMgr_t* mgr) { mgr->ClearRunList(); }
void default_clear_image_pool(nnnOCLMgr_t* mgr) { mgr->ClearImagePool(); }

// Releases everything impl_init and the network created; safe to repeat.
void teardown(_workspace_* ws) {
  // Last registered first; a teardown shared by two rows runs once.
  const zest_backend* rows = zest_backends().backends;
  for (int32_t i = ZEST_BACKEND_COUNT - 1; i >= 0; --i) {
    ZEST_BACKEND_FUNC fn = rows[i].teardown;
    bool done = false;
    for (int32_t j = i + 1; j < ZEST_BACKEND_COUNT; ++j) done = done || rows[j].teardown == fn;
    if (fn && !done) fn(ws);
  }

  // A tensor listed twice is deleted once. Sorting in place allocates
  // nothing, so the destructor cannot fail here.
  std::sort(ws->weights.begin(), ws->weights.end());
  _vtensor_* previous = nullptr;
  for (_vtensor_* t : ws->weights) {
    if (t && t != ws->dummy_tensor && t != previous) delete t;
    previous = t;
  }
  ws->weights.clear();
  ws->blobs.clear();
  ws->inputs.clear();
  ws->outputs.clear();
  // Its storage may come from the pool deleted below.
  if (ws->dummy_tensor) ws->dummy_tensor->release();

  // Tensors hand their images back to the pool after cl_uninit emptied it.
  if (ws->runtime && ws->runtime->ocl_mgr) {
    zest_ocl_lifecycle_ops& ocl = zest_ocl_lifecycle();
    if (ocl.clear_image_pool) ocl.clear_image_pool(ws->runtime->ocl_mgr);
  }

  if (ws->memp) {
    delete ws->memp;
    ws->memp = nullptr;
  }
}

}  // namespace

zest_backend_table zest_default_backends() {
  // "copt" and "COPT" share one registry, so either teardown releases it.
  zest_backend_table table = {{
      {"copt", IMPL_COPT, impl_copt_nchw, destroy_workers_pools, false},
      {"COPT", IMPL_COPT_NHWC, impl_copt_nhwc, destroy_workers_pools, false},
      {"QOPT", IMPL_QOPT_NHWC, impl_qopt_nhwc, qopt_destroy_workers_pools, false},
      {"cl_image16", IMPL_CL_IMAGE16, impl_cl_image_fp16, cl_uninit, true},
      {"lowp", IMPL_LOWP, impl_lowp_nchw, lowp_uninit, false},
      {"LOWP", IMPL_LOWP_NHWC, impl_lowp_nhwc, lowp_uninit, false},
  }};
  return table;
}

const zest_backend* zest_backend_of(int32_t id) {
  for (const zest_backend& backend : zest_backends().backends) {
    if (backend.id == id) return &backend;
  }
  return nullptr;
}

zest_backend_table& zest_backends() {
  static zest_backend_table table = zest_default_backends();
  return table;
}

zest_ocl_lifecycle_ops zest_default_ocl_lifecycle() {
  zest_ocl_lifecycle_ops ops = {default_run_kernels, default_load_group_sizes,
                                default_clear_run_list, default_clear_image_pool};
  return ops;
}

zest_ocl_lifecycle_ops& zest_ocl_lifecycle() {
  static zest_ocl_lifecycle_ops ops = zest_default_ocl_lifecycle();
  return ops;
}

_workspace_::_workspace_() {
  dummy_tensor = new (std::nothrow) _vtensor_(nullptr);
  if (dummy_tensor) dummy_tensor->reset();
  runtime = new (std::nothrow) impl_runtime();
  if (runtime) {
    runtime->ocl_mgr = new (std::nothrow) nnnOCLMgr_t();
  }
  if (!dummy_tensor || !runtime || !runtime->ocl_mgr) {
    ZLOG(ZEST_LOG_ERROR, "workspace allocation failed");
  }
}

_workspace_::~_workspace_() {
  // A workspace whose impl_init failed, or that was never torn down, still
  // holds threads, contexts and tensors.
  teardown(this);
  if (dummy_tensor) {
    delete dummy_tensor;
    dummy_tensor = nullptr;
  }
  if (runtime) {
    delete runtime->ocl_mgr;
    runtime->ocl_mgr = nullptr;
    delete runtime;
    runtime = nullptr;
  }
}

int32_t zest_init(int32_t nthread, int32_t enable_hvx, int32_t enable_gpu) {
  ZLOG(ZEST_LOG_INFO, "Enter nthread = %d, enable_hvx = %d, enable_gpu = %d", nthread,
         enable_hvx, enable_gpu);
  ZLOG(ZEST_LOG_INFO, "Leave");
  return 0;
}

void zest_uninit() {}

std::string zest_version() { return std::string(kVersion); }

int32_t impl_init(_workspace_* ws, NET_INIT_FUNC init, NET_RUN_FUNC run, NET_UNINIT_FUNC uninit,
                  const std::string& filter, int32_t nthread, uint8_t* pool_buf,
                  int32_t pool_size, int32_t reserved) {
  (void)reserved;
  if (!ws || !init || !run || !uninit) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  // The registrations keep their pools and device in the runtime record; a
  // workspace whose construction could not allocate it cannot take them.
  if (!ws->runtime) {
    ZLOG(ZEST_LOG_ERROR, "workspace has no runtime record");
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  ZLOG(ZEST_LOG_INFO, "Enter filter = %s, nthread = %d", filter.c_str(), nthread);

  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= filter.size()) {
    size_t bar = filter.find('|', start);
    if (bar == std::string::npos) bar = filter.size();
    if (bar > start) tokens.push_back(filter.substr(start, bar - start));
    start = bar + 1;
  }
  const std::string supported(kSupportedFilters);
  const std::string* chosen = nullptr;
  for (const std::string& token : tokens) {
    if (supported.find(token) != std::string::npos) {
      chosen = &token;
      break;
    }
  }
  if (!chosen) {
    ZLOG(ZEST_LOG_ERROR, "filter %s not support, Errorcode = 0x%x support: %s", filter.c_str(),
           (unsigned)ERR_CORE_PARAM, kSupportedFilters);
    return ERR_CORE_PARAM;
  }

  ws->net_init = init;
  ws->net_run = run;
  ws->nthread = nthread < 1 ? 1 : nthread;
  ws->select_mode = 0;
  ws->prepare_run = false;
  ws->profile_on = false;
  ws->net_uninit = uninit;

  if (pool_buf) {
    zest_memp* pool = new (std::nothrow) zest_memp(pool_buf, pool_size);
    if (!pool) {
      ZLOG(ZEST_LOG_ERROR, "memory pool allocation failed");
    } else {
      delete ws->memp;  // a pool from an earlier impl_init
      ws->memp = pool;
    }
  }

  bool default_set = false;
  const zest_backend_table& backends = zest_backends();
  for (const zest_backend& backend : backends.backends) {
    if (!backend.name || filter.find(backend.name) == std::string::npos) continue;
    if (*chosen == backend.name) {
      ws->default_impl = backend.id;
      default_set = true;
    }
    if (backend.registration) backend.registration(ws);
    ZLOG(ZEST_LOG_INFO, "set %s success", backend.name);
  }

  int32_t result = 0;
  if (!default_set) {
    ZLOG(ZEST_LOG_ERROR, "default ops_spc not init Errorcode = 0x%x", (unsigned)ERR_CORE_PARAM);
    result = ERR_CORE_PARAM;
  }
  ZLOG(ZEST_LOG_INFO, "Leave Status = 0x%x Success ops_spec %d", (unsigned)result,
         ws->default_impl);
  return result;
}

int32_t impl_net_init(_workspace_* ws) {
  if (!ws || !ws->net_init) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  return ws->net_init(ws);
}

int32_t impl_prepare(_workspace_* ws, oclGroupTuneInfo* table, int32_t count) {
  if (!ws || !ws->net_run) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  nnnOCLMgr_t* mgr = ws->runtime ? ws->runtime->ocl_mgr : nullptr;
  // The set-up pass is judged on its own like a frame: an earlier failure
  // must not make every layer skip its set-up.
  ws->status = 0;
  if (!ws->use_gpu || !mgr) {
    cpu_pools_wake(ws);
    ws->net_run(ws, 0);
    cpu_pools_rest(ws);
    // A layer whose set-up failed is reported, not hidden behind success.
    return ws->status < 0 ? ws->status : 1;
  }

  zest_ocl_lifecycle_ops& ocl = zest_ocl_lifecycle();
  ws->DumpFP16WeightBiasToFile(ws->model_name);
  for (int32_t pass = 0; pass < 2; ++pass) {
    timeProfier timer(pass == 0 ? "--pesudo_run 0--" : "--pesudo_run 1--");
    ws->call_index = 0;
    ws->pass_index = pass;
    if (ocl.clear_run_list) ocl.clear_run_list(mgr);
    ws->net_run(ws, 0);
  }
  bool loaded;
  {
    timeProfier timer("--load group sizes--");
    loaded = ocl.load_group_sizes && ocl.load_group_sizes(mgr, table, count);
  }
  // A layer that could not record its kernel leaves every replay incomplete.
  if (ws->status < 0) return ws->status;
  return loaded ? 1 : 0;
}

int32_t impl_run(_workspace_* ws) {
  if (!ws) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  nnnOCLMgr_t* mgr = ws->runtime ? ws->runtime->ocl_mgr : nullptr;
  if (ws->use_gpu && ws->replay_kernels && mgr) {
    // A recording pass that failed left the run list short of its layers:
    // replaying it would hand back outputs the frame never computed. The
    // failure stays in status until the next set-up pass succeeds.
    if (ws->status < 0) return ws->status;
    zest_ocl_lifecycle_ops& ocl = zest_ocl_lifecycle();
    // A kernel that was not enqueued leaves the outputs of an earlier frame.
    if (ocl.run_kernels && !ocl.run_kernels(mgr)) return ERR_CL_KERNEL;
    return 1;
  }
  if (!ws->net_run) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return ERR_CORE_NULL_ARG;
  }
  // A failed layer spoils its own frame only.
  ws->status = 0;
  // The workers wait for the frame's layers only while it runs.
  cpu_pools_wake(ws);
  ws->net_run(ws, 0);
  cpu_pools_rest(ws);
  return ws->status < 0 ? ws->status : 1;
}

void impl_net_uninit(_workspace_* ws) {
  if (!ws || !ws->net_uninit) {
    ZLOG(ZEST_LOG_ERROR, "return error 0x%x in moudle %d", (unsigned)ERR_CORE_NULL_ARG, 0);
    return;
  }
  ws->net_uninit();
}

void impl_uninit(_workspace_* ws) {
  ZLOG(ZEST_LOG_INFO, "Enter %p", (void*)ws);
  if (!ws) return;
  teardown(ws);
  ZLOG(ZEST_LOG_INFO, "Leave");
}

int32_t impl_status(_workspace_* ws) { return ws ? ws->status : ERR_CORE_NULL_ARG; }

void hook_net_init_end(_workspace_* ws) { (void)ws; }
void hook_net_run_begin(_workspace_* ws) { (void)ws; }
void hook_net_run_end(_workspace_* ws) { (void)ws; }

void* ws_scratch_buffer(_workspace_* ws) {
  if (!ws || !ws->runtime || !ws->runtime->copt_pools) {
    ZLOG(ZEST_LOG_ERROR, "no float pool registry");
    return nullptr;
  }
  workers_pools* registry = ws->runtime->copt_pools;
  const int32_t count = registry->max_weight_count > 0 ? registry->max_weight_count : 0;
  const size_t need = 4 * static_cast<size_t>(count) + 16;
  if (registry->scratch && registry->scratch_capacity >= need) return registry->scratch;
  void* buffer = need <= static_cast<size_t>(INT_MAX) ? ws_malloc(ws, static_cast<int>(need))
                                                      : nullptr;
  if (!buffer) {
    ZLOG(ZEST_LOG_ERROR, "scratch buffer of %zu bytes failed", need);
    return nullptr;
  }
  if (registry->scratch) ws_free(ws, registry->scratch);
  registry->scratch = buffer;
  registry->scratch_capacity = need;
  return buffer;
}

void set_input_shape(_workspace_* ws, int32_t index, const zest_input_shape& shape) {
  if (!ws || index < 0) {
    ZLOG(ZEST_LOG_ERROR, "set_input_shape: bad index %d", index);
    return;
  }
  try {
    if (static_cast<size_t>(index) >= ws->input_shapes.size()) {
      ws->input_shapes.resize(static_cast<size_t>(index) + 1, zest_input_shape{0, 0, 0, 0});
    }
  } catch (const std::exception&) {
    ZLOG(ZEST_LOG_ERROR, "set_input_shape: no memory for index %d", index);
    return;
  }
  ws->input_shapes[index] = shape;
}
