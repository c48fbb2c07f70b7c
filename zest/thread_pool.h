// CPU thread pool of the CPU backends: a pool of lazily created worker
// threads that each take one task per Execute, plus the per-workspace pool
// registries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct _workspace_;

namespace ZEST {

// Hand-over tuning: rounds of 64 no-ops a worker spins before it blocks on
// its condition variable, and rounds the driving thread polls the counter
// between 1 ms sleeps.
constexpr int kWorkerSpinRounds = 500000;
constexpr int kWaitSpinRounds = 500001;
constexpr long kWaitSleepNs = 1000000;

// One unit of work; Execute deletes it after it ran.
class Task {
 public:
  virtual ~Task() {}
  virtual void Run() = 0;
};

class BlockingCounter {
 public:
  BlockingCounter() : count_(0) {}
  void Reset(std::size_t initial_count);
  // True when the count reached zero.
  bool DecrementCount();
  // Polls until the count is zero; never blocks on a lock.
  void Wait();
  std::size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> count_;
};

struct Worker {
  enum class State : int32_t {
    ThreadStartup = 0,
    Ready = 1,
    HasWork = 2,
    ExitAsSoonAsPossible = 3,
  };

  explicit Worker(BlockingCounter* counter_to_decrement_when_ready);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The one state transition; entering Ready runs the pending task while
  // the worker's mutex is held.
  void ChangeState(State new_state, Task* task = nullptr);
  static void* ThreadFunc(void* arg);

  pthread_t thread_;
  Task* task_;
  pthread_cond_t state_cond_;
  pthread_mutex_t state_mutex_;
  std::atomic<State> state_;
  BlockingCounter* counter_to_decrement_when_ready_;
  bool thread_started_;  // false when the thread could not be created

 private:
  void Loop();
};

class WorkersPool {
 public:
  WorkersPool() {}
  ~WorkersPool();  // tells every worker to exit and joins it
  WorkersPool(const WorkersPool&) = delete;
  WorkersPool& operator=(const WorkersPool&) = delete;

  // Runs every task (the last one on the calling thread), waits for all of
  // them and deletes them. A worker that could not be allocated or started
  // leaves its tasks to the calling thread. Not re-entrant on one pool.
  void Execute(const std::vector<Task*>& tasks);

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void CreateWorkers(std::size_t workers_count);

  std::vector<Worker*> workers_;
  BlockingCounter counter_to_decrement_when_ready_;
};

// Thread creation seam for tests; NULL restores pthread_create.
typedef int (*thread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_create_hook(thread_create_fn fn);

}  // namespace ZEST

// The float backends' registry, shared by "copt" and "COPT".
struct workers_pools {
  std::map<int, ZEST::WorkersPool*> pools;
  void* scratch = nullptr;           // float convolutions' scratch buffer
  std::size_t scratch_capacity = 0;  // bytes behind `scratch`
  int32_t max_weight_count = 0;      // largest weight element count met
};

// Creates a registry with an empty group-0 pool in *slot; returns 0, or -1
// (slot unchanged) when slot is NULL or the allocation failed.
int create_workers_pools(workers_pools** slot);
// Group-0 pool of the float registry, or NULL.
ZEST::WorkersPool* get_workers_pool(_workspace_* ws);
// Joins and deletes the float pools, frees the scratch buffer and the
// registry; copt_pools becomes NULL.
void destroy_workers_pools(_workspace_* ws);
// Joins and deletes the QOPT pools and empties their map.
void qopt_destroy_workers_pools(_workspace_* ws);
