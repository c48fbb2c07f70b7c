// Handle lifecycle: start-up with the GPU-to-CPU fallback, shut-down, the
// version record and the log level.
#include <tolm/log.h>

#include <atomic>
#include <new>

#include "omnimask.h"
#include "omnimask_handle.h"
#include "omnimask_log.h"

namespace {

constexpr int32_t kEngineThreads = 4;
constexpr int32_t kLogLevelError = 1;
constexpr int32_t kLogLevelInfo = 3;
constexpr int32_t kMaxLogLevel = 4;
constexpr int32_t kUnsupportedSelector = -1;

// Handles may be opened on several threads at once.
std::atomic<bool> g_gpu_unavailable{false};

omnimask_net_table& table() {
  static omnimask_net_table t = omnimask_default_networks();
  return t;
}

// Takes the configuration and tells the workspace its network's name and
// input size; the name is static, so it outlives the workspace.
void apply_config(omnimask_handle* h, const omnimask_net_config& config) {
  h->configure(config);
  h->workspace.model_name = config.net_name;
  h->workspace.input_w = config.work_w;
  h->workspace.input_h = config.work_h;
}

int32_t start_engine(omnimask_handle* h, int32_t reserved) {
  _workspace_* ws = &h->workspace;
  if (h->gpu_requested) {
    ws->ocl_profiling = false;
    ws->ocl_tune = false;
    ws->ocl_build_from_source = false;
    ws->ocl_save_program = false;
    ws->bDumpWeightBias = false;
    ws->replay_kernels = true;
  }
  const int32_t r =
      impl_init(ws, h->net_init, h->net_run, h->net_uninit, h->filter, kEngineThreads, nullptr, 0, reserved);
  if (r < 0) omnimask_log(h->log_level, kLogLevelError, ANDROID_LOG_ERROR, "impl_init failed iret = 0x%x", r);
  return r;
}

// Binds the weights and runs the set-up pass; a failure there leaves a
// negative status behind.
bool load_network(omnimask_handle* h) {
  const int32_t r = impl_net_init(&h->workspace);
  return r >= 0 && impl_status(&h->workspace) >= 0;
}

// The CPU configuration in place of a GPU start that found no usable GPU or
// could not load its network.
bool fall_back_to_cpu(omnimask_handle* h, int32_t reserved) {
  impl_uninit(&h->workspace);
  // The engine keeps the flag past its teardown; frames of this workspace
  // must not take the GPU's paths.
  h->workspace.use_gpu = false;
  apply_config(h, table().portrait);
  if (start_engine(h, reserved) < 0) return false;
  g_gpu_unavailable.store(true, std::memory_order_release);
  return true;
}

void shut_down(omnimask_handle* h) {
  impl_net_uninit(&h->workspace);
  impl_uninit(&h->workspace);
  zest_uninit();
  delete h;
}

void* start_handle(omnimask_handle* h, int selector, int nthread, int reserved) {
  const omnimask_net_table& nets = table();
  const omnimask_net_config* config = nullptr;
  if (g_gpu_unavailable.load(std::memory_order_acquire)) {
    config = &nets.portrait;
  } else if (selector == 6) {
    config = &nets.t2;
  } else if (selector == 9) {
    config = &nets.t7;
  } else if (selector == 8) {
    config = &nets.portrait;
  } else {
    omnimask_log(h->log_level, kLogLevelError, ANDROID_LOG_ERROR, "unsupport net %d, error code %d", selector,
                 kUnsupportedSelector);
    omnimask_log(h->log_level, kLogLevelError, ANDROID_LOG_ERROR, "selector not support  0x%x", selector);
    delete h;
    return nullptr;
  }
  apply_config(h, *config);
  zest_init(nthread, 0, h->gpu_requested);
  if (start_engine(h, reserved) < 0) {
    delete h;
    return nullptr;
  }
  if (h->gpu_requested && !h->workspace.use_gpu && !fall_back_to_cpu(h, reserved)) {
    delete h;
    return nullptr;
  }
  bool loaded = load_network(h);
  if (!loaded && h->gpu_requested) {
    impl_net_uninit(&h->workspace);
    loaded = fall_back_to_cpu(h, reserved) && load_network(h);
  }
  if (!loaded || !h->buffers.allocate(h->work_w, h->work_h)) {
    shut_down(h);
    return nullptr;
  }
  if (h->log_level >= kLogLevelInfo) {
    omnimask_log(h->log_level, kLogLevelInfo, ANDROID_LOG_INFO, "zest version: %s", zest_version().c_str());
  }
  omnimask_log(h->log_level, kLogLevelInfo, ANDROID_LOG_INFO,
               "omnimask_init success selector = %d, work_w = %d, work_h = %d", selector, h->work_w,
               h->work_h);
  return h;
}

}  // namespace

omnimask_net_table& omnimask_networks() { return table(); }

bool omnimask_gpu_unavailable() { return g_gpu_unavailable.load(std::memory_order_acquire); }

void omnimask_handle::configure(const omnimask_net_config& config) {
  net_init = config.init;
  net_run = config.run;
  net_uninit = config.uninit;
  net_name = config.net_name;
  gpu_requested = config.gpu_requested;
  work_w = config.work_w;
  work_h = config.work_h;
  scene_index = config.scene_index;
  for (int i = 0; i < 8; ++i) scene_labels[i] = config.scene_labels[i];
  mask_a_index = config.mask_a_index;
  mask_b_index = config.mask_b_index;
  mask_c_index = config.mask_c_index;
  filter = config.filter;
}

bool frame_buffers::allocate(int32_t w, int32_t h) {
  const int64_t rgb = packed_image_bytes(KVT_FMT_RGB888, w, h);
  const int64_t gray = packed_image_bytes(KVT_FMT_GRAY8, w, h);
  if (rgb <= 0 || packed_image_bytes(KVT_FMT_NV21, w, h) > rgb) return false;
  block.reset(new (std::nothrow) uint8_t[3 * rgb + 2 * gray]);
  if (!block) return false;
  uint8_t* p = block.get();
  converted = packed_image(KVT_FMT_RGB888, w, h, p);
  turned = packed_image(KVT_FMT_RGB888, w, h, p + rgb);
  // The frame scaled in its own format: NV21 or BGR888 share one area.
  scaled_nv21 = packed_image(KVT_FMT_NV21, w, h, p + 2 * rgb);
  scaled_bgr = packed_image(KVT_FMT_BGR888, w, h, p + 2 * rgb);
  mask = packed_image(KVT_FMT_GRAY8, w, h, p + 3 * rgb);
  back = packed_image(KVT_FMT_GRAY8, w, h, p + 3 * rgb + gray);
  return true;
}

OMNIMASK_EXPORT void* omnimask_init(int selector, int nthread, int reserved) {
  ScopeTimer timer("OMNImask_Init");
  omnimask_handle* h = nullptr;
  try {
    h = new omnimask_handle;
    return start_handle(h, selector, nthread, reserved);
  } catch (...) {
    // Out of memory while building the handle or the engine's tables.
    if (h) shut_down(h);
    return nullptr;
  }
}

OMNIMASK_EXPORT int omnimask_uninit(void* handle) {
  if (!handle) return 0;
  ScopeTimer timer("Omnimask_Uninit");
  shut_down(static_cast<omnimask_handle*>(handle));
  return 0;
}

OMNIMASK_EXPORT omnimask_version_info omnimask_version() {
  return {0, 0, 17, 0, "libkvt_omnimask 0.0.17_May 29 2019/11:50:16", "May 29 2019/11:50:16"};
}

OMNIMASK_EXPORT void omnimask_setloglevel(int level, void* handle) {
  if (!handle) return;
  static_cast<omnimask_handle*>(handle)->log_level =
      static_cast<unsigned>(level) <= static_cast<unsigned>(kMaxLogLevel) ? level : 0;
}
