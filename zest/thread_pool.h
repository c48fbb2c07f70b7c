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

// Hand-over tuning. A waiting thread spins while the wait is short, then
// gives its core to any thread that wants it with sched_yield, then blocks:
// a worker on its condition variable, the driving thread on the counter.
// A worker that is off its core when its task comes has the task taken
// back by the driving thread, so these bounds trade the hand-over's speed
// against the cores the waits keep busy, not against stalls. A shorter
// worker bound (300 us) saved no CPU per frame at camera cadence and
// slowed the frames that follow a gap; the wait after a run's last layer
// is cut by WorkersPool::Rest instead.
constexpr int64_t kWorkerSpinNs = 20000;
constexpr int64_t kWorkerYieldNs = 2000000;
constexpr int64_t kWaitSpinNs = 20000;
constexpr int64_t kWaitYieldNs = 200000;
// The blocked driving thread looks at the counter at least this often.
constexpr long kWaitSleepNs = 1000000;

// One unit of work; Execute deletes it after it ran.
class Task {
 public:
  virtual ~Task() {}
  virtual void Run() = 0;
};

class BlockingCounter {
 public:
  BlockingCounter() : count_(0), sleeping_(0) {}
  void Reset(std::size_t initial_count);
  // True when the count reached zero.
  bool DecrementCount();
  // Returns once the count is zero: polls, then sleeps until the last
  // decrement wakes it.
  void Wait();
  std::size_t count() const { return count_.load(std::memory_order_acquire); }

  // For tests: whether Wait has gone to sleep, how many of its sleeps ran
  // to their timeout instead of being woken, and a longer timeout, so that
  // a wake that never comes shows as a count instead of a short delay.
  bool sleeping() const { return sleeping_.load(std::memory_order_acquire) != 0; }
  uint32_t timed_out_sleeps() const { return timed_out_sleeps_.load(std::memory_order_relaxed); }
  void set_sleep_timeout_ns(long ns) { sleep_timeout_ns_ = ns; }

 private:
  std::atomic<std::size_t> count_;
  std::atomic<uint32_t> sleeping_;  // futex word: 1 while Wait sleeps
  std::atomic<uint32_t> timed_out_sleeps_{0};
  long sleep_timeout_ns_ = kWaitSleepNs;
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
  // Called by the driving thread: when the worker has not yet started the
  // task it was handed, takes it back, runs it on the calling thread and
  // makes the worker Ready. True when it did.
  bool TakeBackTask();
  // Gets a blocked worker spinning again ahead of work.
  void Wake();
  // Makes a waiting worker block now instead of at its bound; Wake undoes it.
  void Rest() { rest_requested_.store(true, std::memory_order_relaxed); }

  pthread_t thread_;
  Task* task_;
  pthread_cond_t state_cond_;
  pthread_mutex_t state_mutex_;
  std::atomic<State> state_;
  BlockingCounter* counter_to_decrement_when_ready_;
  bool thread_started_;  // false when the thread could not be created
  bool wake_requested_;  // under state_mutex_: leave the blocked wait
  std::atomic<bool> rest_requested_;  // block at once when out of work
  std::atomic<int64_t> yield_ns_;     // how long it waits before it blocks
  std::atomic<bool> blocked_;         // on its condition variable

 private:
  void Loop();
  void ChangeStateLocked(State new_state, Task* task);
  // The worker's side of a hand-over: runs its task unless it was taken back.
  void RunHandedTask();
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

  // A network's run begins: blocked workers start spinning, so that its
  // first layer finds them ready. By the thread that calls Execute, between
  // two calls.
  void Wake();
  // The run has ended and no Execute comes soon: the workers block at once
  // instead of spinning out their bounds; the next Wake or Execute wakes
  // them all. By the thread that calls Execute, between two calls.
  void Rest();

  std::size_t worker_count() const { return workers_.size(); }
  // For tests: the counter Execute waits on; how many workers are blocked
  // on their condition variable; a longer wait before the workers block,
  // so that only Rest makes them block within a test's time.
  BlockingCounter& counter_for_tests() { return counter_to_decrement_when_ready_; }
  std::size_t blocked_workers() const;
  void set_worker_yield_ns(int64_t ns);

 private:
  void CreateWorkers(std::size_t workers_count);
  void WakeAll(int64_t now);

  std::vector<Worker*> workers_;
  BlockingCounter counter_to_decrement_when_ready_;
  int64_t last_execute_ns_ = 0;
  bool resting_ = false;  // Rest was called since the last wake
  int64_t worker_yield_ns_ = kWorkerYieldNs;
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
