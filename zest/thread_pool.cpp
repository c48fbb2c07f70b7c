#include "thread_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>

#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("zest/zest_threadpool");

// Invariants of the pool; only wrong use of the pool can break them, and
// continuing would run tasks twice or never, so they stop the process.
#define ZEST_POOL_CHECK(expr)                                                      \
  do {                                                                             \
    if (!(expr)) {                                                                 \
      std::fprintf(stderr, "zest/zest_threadpool:%d: %s: Assertion `%s' failed.\n", \
                   __LINE__, __PRETTY_FUNCTION__, #expr);                          \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace ZEST {

namespace {

thread_create_fn g_thread_create = nullptr;

inline void spin_64_nops() {
  for (int i = 0; i < 64; ++i) {
    asm volatile("nop");
  }
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Paces one wait: pure spinning for `spin_ns`, then spinning that gives
// the core to any other thread that wants it, and after `yield_ns` the
// caller is told to block. The clock is read every few rounds only.
class WaitPacer {
 public:
  WaitPacer(int64_t spin_ns, int64_t yield_ns) : start_(now_ns()), spin_ns_(spin_ns), yield_ns_(yield_ns) {}

  // One round of waiting; false once the caller should block.
  bool KeepSpinning() {
    spin_64_nops();
    if (++rounds_ % kRoundsPerLook != 0) return true;
    const int64_t waited = now_ns() - start_;
    if (waited >= yield_ns_) return false;
    if (waited >= spin_ns_) sched_yield();
    return true;
  }

 private:
  static constexpr unsigned kRoundsPerLook = 8;
  const int64_t start_;
  const int64_t spin_ns_, yield_ns_;
  unsigned rounds_ = 0;
};

// True when the wait ran to its timeout.
bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected, long timeout_ns) {
  const timespec ts = {timeout_ns / 1000000000, timeout_ns % 1000000000};
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
                 nullptr, 0) != 0 &&
         errno == ETIMEDOUT;
}

void futex_wake_one(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void set_thread_create_hook(thread_create_fn fn) { g_thread_create = fn; }

void BlockingCounter::Reset(std::size_t initial_count) {
  std::size_t old_count_value = count_.load(std::memory_order_relaxed);
  ZEST_POOL_CHECK(old_count_value == 0);
  count_.store(initial_count, std::memory_order_release);
}

bool BlockingCounter::DecrementCount() {
  // Sequentially consistent with Wait's store to sleeping_ and load of
  // count_: either Wait sees zero or this sees the sleeper.
  std::size_t old_count_value = count_.fetch_sub(1, std::memory_order_seq_cst);
  ZEST_POOL_CHECK(old_count_value > 0);
  if (old_count_value == 1 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0) {
    futex_wake_one(&sleeping_);
  }
  return old_count_value == 1;
}

void BlockingCounter::Wait() {
  WaitPacer pacer(kWaitSpinNs, kWaitYieldNs);
  while (count_.load(std::memory_order_acquire) != 0) {
    if (pacer.KeepSpinning()) continue;
    // The timeout only bounds the cost of a wake-up that raced past us.
    sleeping_.store(1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == 0) break;
    if (futex_wait(&sleeping_, 1, sleep_timeout_ns_)) {
      timed_out_sleeps_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  sleeping_.store(0, std::memory_order_relaxed);
}

Worker::Worker(BlockingCounter* counter_to_decrement_when_ready)
    : thread_(),
      task_(nullptr),
      state_(State::ThreadStartup),
      counter_to_decrement_when_ready_(counter_to_decrement_when_ready),
      thread_started_(false),
      wake_requested_(false),
      rest_requested_(false),
      yield_ns_(kWorkerYieldNs),
      blocked_(false) {
  pthread_cond_init(&state_cond_, nullptr);
  pthread_mutex_init(&state_mutex_, nullptr);
}

Worker::~Worker() {
  pthread_cond_destroy(&state_cond_);
  pthread_mutex_destroy(&state_mutex_);
}

void Worker::ChangeState(State new_state, Task* task) {
  pthread_mutex_lock(&state_mutex_);
  ChangeStateLocked(new_state, task);
  pthread_mutex_unlock(&state_mutex_);
  if (new_state == State::Ready) {
    counter_to_decrement_when_ready_->DecrementCount();
  }
}

void Worker::ChangeStateLocked(State new_state, Task* task) {
  State old_state = state_.load(std::memory_order_relaxed);
  ZEST_POOL_CHECK(old_state != new_state);
  switch (old_state) {
    case State::ThreadStartup:
      ZEST_POOL_CHECK(new_state == State::Ready);
      break;
    case State::Ready:
      ZEST_POOL_CHECK(new_state == State::HasWork || new_state == State::ExitAsSoonAsPossible);
      break;
    case State::HasWork:
      ZEST_POOL_CHECK(new_state == State::Ready || new_state == State::ExitAsSoonAsPossible);
      break;
    default:
      std::abort();
  }
  switch (new_state) {
    case State::Ready:
      if (task_) {
        task_->Run();
        task_ = nullptr;
      }
      break;
    case State::HasWork:
      ZEST_POOL_CHECK(!task_);
      task_ = task;
      break;
    case State::ExitAsSoonAsPossible:
      break;
    default:
      std::abort();
  }
  state_.store(new_state, std::memory_order_relaxed);
  pthread_cond_signal(&state_cond_);
}

void Worker::RunHandedTask() {
  pthread_mutex_lock(&state_mutex_);
  if (state_.load(std::memory_order_relaxed) != State::HasWork) {
    pthread_mutex_unlock(&state_mutex_);
    return;
  }
  // A wake that came while it was still spinning has been served.
  wake_requested_ = false;
  ChangeStateLocked(State::Ready, nullptr);
  pthread_mutex_unlock(&state_mutex_);
  counter_to_decrement_when_ready_->DecrementCount();
}

bool Worker::TakeBackTask() {
  // A worker that holds its mutex is running its task (or is about to
  // block); either way it is on a core and will finish.
  if (pthread_mutex_trylock(&state_mutex_) != 0) return false;
  if (state_.load(std::memory_order_relaxed) != State::HasWork) {
    pthread_mutex_unlock(&state_mutex_);
    return false;
  }
  Task* task = task_;
  task_ = nullptr;
  ChangeStateLocked(State::Ready, nullptr);
  pthread_mutex_unlock(&state_mutex_);
  if (task) task->Run();
  counter_to_decrement_when_ready_->DecrementCount();
  return true;
}

void Worker::Wake() {
  pthread_mutex_lock(&state_mutex_);
  rest_requested_.store(false, std::memory_order_relaxed);
  if (state_.load(std::memory_order_relaxed) == State::Ready) {
    wake_requested_ = true;
    pthread_cond_signal(&state_cond_);
  }
  pthread_mutex_unlock(&state_mutex_);
}

void Worker::Loop() {
  ChangeState(State::Ready);
  for (;;) {
    State state = state_.load(std::memory_order_acquire);
    WaitPacer pacer(kWorkerSpinNs, yield_ns_.load(std::memory_order_relaxed));
    while (state == State::Ready && !rest_requested_.load(std::memory_order_relaxed) &&
           pacer.KeepSpinning()) {
      state = state_.load(std::memory_order_acquire);
    }
    if (state == State::Ready) {
      pthread_mutex_lock(&state_mutex_);
      blocked_.store(true, std::memory_order_relaxed);
      while (state_.load(std::memory_order_acquire) == State::Ready && !wake_requested_) {
        pthread_cond_wait(&state_cond_, &state_mutex_);
      }
      blocked_.store(false, std::memory_order_relaxed);
      wake_requested_ = false;
      pthread_mutex_unlock(&state_mutex_);
      state = state_.load(std::memory_order_acquire);
    }
    switch (state) {
      case State::HasWork:
        RunHandedTask();
        break;
      case State::Ready:  // its task was taken back after it woke
        break;
      case State::ExitAsSoonAsPossible:
        return;
      default:
        std::abort();
    }
  }
}

void* Worker::ThreadFunc(void* arg) {
  static_cast<Worker*>(arg)->Loop();
  return nullptr;
}

WorkersPool::~WorkersPool() {
  for (Worker* worker : workers_) {
    if (!worker) continue;
    if (worker->thread_started_) {
      worker->ChangeState(Worker::State::ExitAsSoonAsPossible);
      pthread_join(worker->thread_, nullptr);
    }
    delete worker;
  }
  workers_.clear();
}

void WorkersPool::CreateWorkers(std::size_t workers_count) {
  try {
    workers_.reserve(workers_count);
  } catch (const std::exception&) {
    ZLOG(ZEST_LOG_ERROR, "no memory for %zu workers; their tasks run on the calling thread", workers_count);
    return;
  }
  counter_to_decrement_when_ready_.Reset(workers_count - workers_.size());
  while (workers_.size() < workers_count) {
    Worker* worker = new (std::nothrow) Worker(&counter_to_decrement_when_ready_);
    if (worker) {
      worker->yield_ns_.store(worker_yield_ns_, std::memory_order_relaxed);
      int rc = g_thread_create
                   ? g_thread_create(&worker->thread_, nullptr, &Worker::ThreadFunc, worker)
                   : pthread_create(&worker->thread_, nullptr, &Worker::ThreadFunc, worker);
      worker->thread_started_ = (rc == 0);
      if (rc != 0) ZLOG(ZEST_LOG_ERROR, "worker %zu: thread not created (%d)", workers_.size(), rc);
    } else {
      ZLOG(ZEST_LOG_ERROR, "worker %zu: allocation failed", workers_.size());
    }
    if (!worker || !worker->thread_started_) {
      // No thread will report Ready for it; its tasks run on the caller.
      counter_to_decrement_when_ready_.DecrementCount();
    }
    workers_.push_back(worker);  // room reserved above
  }
  counter_to_decrement_when_ready_.Wait();
  ZEST_POOL_CHECK(workers_count <= workers_.size());
}

void WorkersPool::Execute(const std::vector<Task*>& tasks) {
  ZEST_POOL_CHECK(tasks.size() >= 1);
  const std::size_t workers_count = tasks.size() - 1;
  // After an idle gap, or a Rest that no Wake followed, the workers have
  // blocked: wake them all at once, so that the calls to come find them
  // spinning instead of waking each when its first task arrives.
  const int64_t now = now_ns();
  if (resting_ || now - last_execute_ns_ >= kWorkerYieldNs) WakeAll(now);
  last_execute_ns_ = now;
  if (workers_count > workers_.size()) {
    CreateWorkers(workers_count);
  }
  auto running = [this](std::size_t i) {
    return i < workers_.size() && workers_[i] && workers_[i]->thread_started_;
  };
  std::size_t handed = 0;
  for (std::size_t i = 0; i < workers_count; ++i) {
    if (running(i)) ++handed;
  }
  counter_to_decrement_when_ready_.Reset(handed);
  for (std::size_t i = 0; i < workers_count; ++i) {
    if (running(i)) workers_[i]->ChangeState(Worker::State::HasWork, tasks[i]);
  }
  for (std::size_t i = 0; i < workers_count; ++i) {
    if (!running(i) && tasks[i]) tasks[i]->Run();
  }
  if (tasks.back()) tasks.back()->Run();
  // A worker that has not picked its task up by now is off its core (asleep
  // after an idle gap, or sharing its core with another thread): its task
  // is run here rather than waited for. The last handed is the least likely
  // to have started.
  for (std::size_t i = workers_count; i-- > 0;) {
    if (running(i)) workers_[i]->TakeBackTask();
  }
  counter_to_decrement_when_ready_.Wait();
  for (Task* task : tasks) {
    delete task;
  }
}

std::size_t WorkersPool::blocked_workers() const {
  std::size_t n = 0;
  for (const Worker* worker : workers_) {
    if (worker && worker->blocked_.load(std::memory_order_relaxed)) ++n;
  }
  return n;
}

void WorkersPool::set_worker_yield_ns(int64_t ns) {
  worker_yield_ns_ = ns;
  for (Worker* worker : workers_) {
    if (worker) worker->yield_ns_.store(ns, std::memory_order_relaxed);
  }
}

void WorkersPool::WakeAll(int64_t now) {
  for (Worker* worker : workers_) {
    if (worker && worker->thread_started_) worker->Wake();
  }
  resting_ = false;
  // The first Execute finds them awake and need not wake them again.
  last_execute_ns_ = now;
}

void WorkersPool::Wake() { WakeAll(now_ns()); }

void WorkersPool::Rest() {
  for (Worker* worker : workers_) {
    if (worker && worker->thread_started_) worker->Rest();
  }
  resting_ = true;
}

}  // namespace ZEST

int create_workers_pools(workers_pools** slot) {
  if (!slot) return -1;
  workers_pools* registry = new (std::nothrow) workers_pools();
  ZEST::WorkersPool* pool = new (std::nothrow) ZEST::WorkersPool();
  bool stored = false;
  if (registry && pool) {
    try {
      registry->pools[0] = pool;
      stored = true;
    } catch (const std::exception&) {
    }
  }
  if (!stored) {
    ZLOG(ZEST_LOG_ERROR, "workers pool registry allocation failed");
    delete pool;
    delete registry;
    return -1;
  }
  registry->scratch = nullptr;
  registry->scratch_capacity = 0;
  registry->max_weight_count = 0;
  *slot = registry;
  return 0;
}

ZEST::WorkersPool* get_workers_pool(_workspace_* ws) {
  if (!ws || !ws->runtime || !ws->runtime->copt_pools) return nullptr;
  auto& pools = ws->runtime->copt_pools->pools;
  auto it = pools.find(0);
  return it == pools.end() ? nullptr : it->second;
}

static void delete_pools(std::map<int, ZEST::WorkersPool*>& pools) {
  for (auto& entry : pools) {
    delete entry.second;
  }
  pools.clear();
}

void destroy_workers_pools(_workspace_* ws) {
  if (!ws || !ws->runtime || !ws->runtime->copt_pools) return;
  workers_pools* registry = ws->runtime->copt_pools;
  delete_pools(registry->pools);
  if (registry->scratch) {
    ws_free(ws, registry->scratch);
  }
  delete registry;
  ws->runtime->copt_pools = nullptr;
}

void qopt_destroy_workers_pools(_workspace_* ws) {
  if (!ws || !ws->runtime) return;
  for (auto& entry : ws->runtime->qopt_pools) {
    delete static_cast<ZEST::WorkersPool*>(entry.second);
  }
  ws->runtime->qopt_pools.clear();
}
