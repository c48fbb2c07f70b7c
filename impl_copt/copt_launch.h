// How the float backend runs its work: the split of an extent over tasks on
// the workspace's float pool, scratch that is checked, and the fused
// activation clamp of the convolutions.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "cpu_split.h"
#include "thread_pool.h"
#include "workspace.h"

// A task over the share [first, end) of a job; `index` is its place in the
// launch (it picks the task's own scratch area where a job has them).
template <class Job, void (*Kernel)(const Job&, int index, int first, int end)>
class copt_range_task : public cpu_task {
 public:
  using job_type = Job;
  static constexpr void (*kernel)(const Job&, int, int, int) = Kernel;
  const Job* job = nullptr;
  int index = 0;
  int first = 0;
  int end = 0;
  void Run() override {
    if (first < end) Kernel(*job, index, first, end);
  }
};

// Launches so far on the calling thread (a test hook: an activation folded
// into its convolution launches nothing).
int64_t& copt_launch_counter();

// Runs the share i of [0, extent) for i < tasks as tasks of class T on the
// CPU pool, as cpu_launch_split cuts them; without a pool, or when the task
// storage cannot grow, the shares run here one after another.
template <class T>
void copt_launch(_workspace_* ws, const typename T::job_type& job, int extent, int tasks) {
  ++copt_launch_counter();
  if (tasks < 1) tasks = 1;
  const cpu_launch done = cpu_launch_split<T>(ws, tasks, extent, [&](void* at, int i, int first, int end) {
    T* t = new (at) T;
    t->job = &job;
    t->index = i;
    t->first = first;
    t->end = end;
    return t;
  });
  if (done == cpu_launch::pooled) return;
  for (int i = 0; i < tasks; ++i) {
    int first = 0, end = 0;
    cpu_split_range(i, tasks, extent, &first, &end);
    if (first < end) T::kernel(job, i, first, end);
  }
}

// Task count a workspace asks for (at least 1).
inline int copt_threads(const _workspace_* ws) { return cpu_split_parts(ws, 0, 0, INT_MAX); }

// The clamp a convolution applies when an in-place activation was folded
// into it: max 0, then min `hi`. Off, values are stored as computed.
struct copt_clamp {
  bool on = false;
  float hi = INFINITY;
  float apply(float v) const { return on ? std::fmin(std::fmax(v, 0.0f), hi) : v; }
};
// From the output's hand-shake fields: the upper clip is act_max when it is
// not negative, else `bound` (no bound, or the 1e8 some kernels use).
copt_clamp copt_clamp_of(int act_fused, float act_max, float bound = INFINITY);
constexpr float COPT_CLAMP_BOUND = 100000000.0f;

// Scratch from the workspace allocator for `floats` floats plus `extra_bytes`;
// NULL after an ERROR line when the size does not fit or the allocation fails.
float* copt_scratch(const char* source, _workspace_* ws, int64_t floats, int64_t extra_bytes = 0);
// First 16-byte boundary at or after p.
inline float* copt_align16(void* p) {
  return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15));
}
