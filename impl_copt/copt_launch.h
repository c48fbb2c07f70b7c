// How the float backend runs its work: the split of an extent over tasks on
// the workspace's float pool, scratch that is checked, and the fused
// activation clamp of the convolutions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "thread_pool.h"
#include "workspace.h"

// Base of every task class of the backend. A launcher builds its tasks in
// storage of the calling thread that it reuses from call to call, so the
// delete of WorkersPool::Execute only ends their lifetime and a steady run
// makes no heap allocation for them.
class copt_task : public ZEST::Task {
 public:
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
  static void operator delete(void*) noexcept {}
};

// A task over the share [first, end) of a job; `index` is its place in the
// launch (it picks the task's own scratch area where a job has them).
template <class Job, void (*Kernel)(const Job&, int index, int first, int end)>
class copt_range_task : public copt_task {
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

// The calling thread's task storage.
struct copt_task_storage {
  void* bytes = nullptr;
  std::size_t capacity = 0;
  std::vector<ZEST::Task*> list;
  ~copt_task_storage();
  // Room for `count` tasks of `size` bytes; false when it cannot grow.
  bool reserve(int count, std::size_t size);
};
copt_task_storage& copt_thread_task_storage();

// Launches so far on the calling thread (a test hook: an activation folded
// into its convolution launches nothing).
int64_t& copt_launch_counter();

// Runs the share i of [0, extent) for i < tasks as tasks of class T on the
// float pool: share i is [i*per, (i+1)*per) with per = extent / tasks, the
// last share takes the remainder; the last task runs on the calling thread.
// Every output a kernel writes depends only on its position, never on the
// shares, so any task count gives the same results. Without a pool, or when
// the task storage cannot grow, the shares run here one after another.
template <class T>
void copt_launch(_workspace_* ws, const typename T::job_type& job, int extent, int tasks) {
  ++copt_launch_counter();
  if (tasks < 1) tasks = 1;
  const int per = extent / tasks;
  auto share_first = [&](int i) { return i * per; };
  auto share_end = [&](int i) { return i == tasks - 1 ? extent : (i + 1) * per; };
  ZEST::WorkersPool* pool = tasks > 1 ? get_workers_pool(ws) : nullptr;
  copt_task_storage& storage = copt_thread_task_storage();
  if (!pool || !storage.reserve(tasks, sizeof(T))) {
    for (int i = 0; i < tasks; ++i) {
      if (share_first(i) < share_end(i)) T::kernel(job, i, share_first(i), share_end(i));
    }
    return;
  }
  storage.list.clear();
  unsigned char* place = static_cast<unsigned char*>(storage.bytes);
  for (int i = 0; i < tasks; ++i) {
    T* t = new (place + i * sizeof(T)) T;
    t->job = &job;
    t->index = i;
    t->first = share_first(i);
    t->end = share_end(i);
    storage.list.push_back(t);
  }
  pool->Execute(storage.list);
  storage.list.clear();
}

// Task count a workspace asks for (at least 1).
inline int copt_threads(const _workspace_* ws) { return ws && ws->nthread > 1 ? ws->nthread : 1; }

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
