/*
 * Holds the out-of-line launch helpers: a per-thread launch count, the fused-activation clamp
 * built from an output's fields, and workspace scratch that checks its size before allocating.
 */
#include "copt_launch.h"

#include <climits>
#include <cstdlib>

#include "zest_log.h"
#include "zest_memp.h"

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
  // The byte count must be positive and fit ws_malloc's int argument, so a zero-sized request also
  // fails with an ERROR line.
  if (floats >= 0 && extra_bytes >= 0 && bytes > 0 && bytes <= INT_MAX)
    p = ws_malloc(ws, static_cast<int>(bytes));
  if (!p) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "scratch of %lld bytes failed",
             static_cast<long long>(bytes));
  }
  return static_cast<float*>(p);
}
