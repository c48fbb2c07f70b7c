#include "copt_launch.h"

#include <climits>
#include <cstdlib>

#include "zest_log.h"
#include "zest_memp.h"

copt_task_storage::~copt_task_storage() { std::free(bytes); }

bool copt_task_storage::reserve(int count, std::size_t size) {
  const std::size_t need = static_cast<std::size_t>(count) * size;
  if (need > capacity) {
    void* grown = std::malloc(need);
    if (!grown) return false;
    std::free(bytes);
    bytes = grown;
    capacity = need;
  }
  if (list.capacity() < static_cast<std::size_t>(count)) {
    try {
      list.reserve(static_cast<std::size_t>(count));
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

copt_task_storage& copt_thread_task_storage() {
  thread_local copt_task_storage storage;
  return storage;
}

int64_t& copt_launch_counter() {
  thread_local int64_t launches = 0;
  return launches;
}

copt_clamp copt_clamp_of(int act_fused, float act_max, float bound) {
  copt_clamp c;
  c.on = act_fused != 0;
  c.hi = act_max >= 0.0f ? act_max : bound;
  return c;
}

float* copt_scratch(const char* source, _workspace_* ws, int64_t floats, int64_t extra_bytes) {
  const int64_t bytes = floats * int64_t(sizeof(float)) + extra_bytes;
  void* p = nullptr;
  if (floats >= 0 && extra_bytes >= 0 && bytes > 0 && bytes <= INT_MAX)
    p = ws_malloc(ws, static_cast<int>(bytes));
  if (!p) {
    zest_log(ZEST_LOG_ERROR, 0, source, __PRETTY_FUNCTION__, __LINE__, "scratch of %lld bytes failed",
             static_cast<long long>(bytes));
  }
  return static_cast<float*>(p);
}
