/*
 * Picks and drives a workspace's CPU worker pools and keeps each thread's reusable task storage,
 * which cpu_launch_split combines with cpu_pool and cpu_split_parts.
 */
#include "cpu_split.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "workspace.h"

ZEST::WorkersPool* cpu_pool(_workspace_* ws) {
  if (!ws || !ws->runtime) return nullptr;
  // The shared pool comes first; the quantised backend's pool at key 0 serves only when there is
  // no shared pool.
  if (ZEST::WorkersPool* shared = get_workers_pool(ws)) return shared;
  const auto& pools = ws->runtime->qopt_pools;
  auto it = pools.find(0);
  return it == pools.end() ? nullptr : static_cast<ZEST::WorkersPool*>(it->second);
}

namespace {

template <class Fn>
void for_each_cpu_pool(_workspace_* ws, Fn fn) {
  if (!ws || !ws->runtime) return;
  if (ZEST::WorkersPool* shared = get_workers_pool(ws)) fn(shared);
  for (auto& entry : ws->runtime->qopt_pools) {
    if (entry.second) fn(static_cast<ZEST::WorkersPool*>(entry.second));
  }
}

}  // namespace

void cpu_pools_wake(_workspace_* ws) {
  for_each_cpu_pool(ws, [](ZEST::WorkersPool* pool) { pool->Wake(); });
}

void cpu_pools_rest(_workspace_* ws) {
  for_each_cpu_pool(ws, [](ZEST::WorkersPool* pool) { pool->Rest(); });
}

int cpu_split_parts(const _workspace_* ws, int64_t work, int64_t grain, int max_parts) {
  int64_t n = ws ? ws->nthread : 1;
  // With 4 threads, 10 units and grain 4, this gives min(4, 2) = 2 parts. Work below one grain
  // gives 0, raised to 1, and a null workspace counts as one thread.
  if (grain > 0) n = std::min(n, work / grain);
  return n < 1 ? 1 : (n > max_parts ? max_parts : static_cast<int>(n));
}

cpu_task_storage::~cpu_task_storage() { std::free(bytes); }

bool cpu_task_storage::reserve(int count, std::size_t size) {
  const std::size_t need = static_cast<std::size_t>(count) * size;
  // The byte block only grows, and its old contents are dropped, not copied, since every launch
  // constructs its tasks afresh.
  if (need > capacity) {
    void* grown = std::malloc(need);
    if (!grown) return false;
    std::free(bytes);
    bytes = grown;
    capacity = need;
  }
  if (list.capacity() < static_cast<std::size_t>(count)) {
    try {
      // Reserving here means the later push_back calls never reallocate. A failed reserve returns
      // false instead of letting the exception escape.
      list.reserve(static_cast<std::size_t>(count));
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

cpu_task_storage& cpu_thread_task_storage() {
  thread_local cpu_task_storage storage;
  return storage;
}
