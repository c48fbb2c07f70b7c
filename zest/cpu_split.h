// How the CPU backends run one launch on a worker pool: the task base whose
// records live in the launcher's storage, the split of a range into shares
// (with a grain below which work is not split further), and the one place
// that picks the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "thread_pool.h"

struct _workspace_;

// Base of every CPU backend task. Launchers build their tasks in storage they
// reuse from call to call, so the delete of WorkersPool::Execute only ends
// their lifetime and a steady run makes no heap allocation for them.
class cpu_task : public ZEST::Task {
 public:
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
  static void operator delete(void*) noexcept {}
};

// The pool CPU launches run on: the float backends' pool, else the quantised
// backend's own; NULL when the workspace has neither. With both backends
// registered they share the float pool: each pool's idle workers spin after
// their last task, and two spinning sets would crowd out the busy threads.
ZEST::WorkersPool* cpu_pool(_workspace_* ws);

// A network's run begins: the blocked workers of the workspace's pools
// start spinning ahead of its first layer.
void cpu_pools_wake(_workspace_* ws);
// The run has ended: the workers block now rather than spin out their
// bounds waiting for a layer that will not come before the next frame.
void cpu_pools_rest(_workspace_* ws);

// Tasks for `work` units: the workspace's thread count (at least 1), fewer
// when a task would get less than `grain` units (grain 0: no such limit), at
// most `max_parts`.
int cpu_split_parts(const _workspace_* ws, int64_t work, int64_t grain, int max_parts);

// Share i of `parts` over [0, extent): an equal share each, the remainder to
// the last.
inline void cpu_split_range(int i, int parts, int extent, int* begin, int* end) {
  const int per = extent / parts;
  *begin = i * per;
  *end = i == parts - 1 ? extent : (i + 1) * per;
}

// The calling thread's task storage.
struct cpu_task_storage {
  void* bytes = nullptr;
  std::size_t capacity = 0;
  std::vector<ZEST::Task*> list;
  ~cpu_task_storage();
  // Room for `count` tasks of `size` bytes; false when it cannot grow.
  bool reserve(int count, std::size_t size);
};
cpu_task_storage& cpu_thread_task_storage();

// What cpu_launch_split did.
enum class cpu_launch : int32_t { pooled, no_pool, no_memory };

// Runs the `parts` shares of [0, extent) as tasks of class T on cpu_pool,
// the last on the calling thread, and waits for them; `make(at, i, begin,
// end)` constructs task i at `at`. With fewer than two parts, no pool or no
// room for the tasks it runs nothing and says why: the caller then runs the
// shares itself, one after another. Every output a kernel writes depends
// only on its position, never on the shares, so any split gives the same
// results.
template <class T, class Make>
cpu_launch cpu_launch_split(_workspace_* ws, int parts, int extent, Make&& make) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned task record");
  ZEST::WorkersPool* pool = parts > 1 ? cpu_pool(ws) : nullptr;
  if (!pool) return cpu_launch::no_pool;
  cpu_task_storage& storage = cpu_thread_task_storage();
  if (!storage.reserve(parts, sizeof(T))) return cpu_launch::no_memory;
  storage.list.clear();
  unsigned char* place = static_cast<unsigned char*>(storage.bytes);
  for (int i = 0; i < parts; ++i) {
    int begin = 0, end = 0;
    cpu_split_range(i, parts, extent, &begin, &end);
    storage.list.push_back(make(place + i * sizeof(T), i, begin, end));
  }
  pool->Execute(storage.list);
  storage.list.clear();
  return cpu_launch::pooled;
}
