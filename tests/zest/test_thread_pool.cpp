#include <android/log.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "thread_pool.h"
#include "workspace.h"
#include "zest_memp.h"

// Allocation failure on demand: while armed, one allocation of one object
// size fails, the one after `skip` others of that size. new and delete go
// through malloc and free so that sanitizer runtimes see matching pairs.
namespace {
std::atomic<std::size_t> g_fail_size{0};
std::atomic<int> g_fail_skip{0};  // allocations of that size that still succeed
bool fail_now(std::size_t n) {
  if (n == 0 || n != g_fail_size.load()) return false;
  return g_fail_skip.fetch_sub(1) == 0;
}
void arm_failure(std::size_t size, int skip) {
  g_fail_skip = skip;
  g_fail_size = size;
}
void disarm_failure() { g_fail_size = 0; }
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  void* p = fail_now(n) ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return fail_now(n) ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

std::atomic<int> g_tasks_deleted{0};

// Writes its index into a plain (non-atomic) slice of the shared array, so a
// missing hand-over or overlap shows up as a wrong value or a race report.
class SliceTask : public ZEST::Task {
 public:
  SliceTask(std::vector<int>* out, size_t begin, size_t end, int value)
      : out_(out), begin_(begin), end_(end), value_(value) {}
  ~SliceTask() override { g_tasks_deleted.fetch_add(1); }
  void Run() override {
    for (size_t i = begin_; i < end_; ++i) (*out_)[i] += value_;
  }

 private:
  std::vector<int>* out_;
  size_t begin_, end_;
  int value_;
};

std::vector<ZEST::Task*> make_tasks(std::vector<int>* out, size_t count, size_t slice) {
  std::vector<ZEST::Task*> tasks;
  for (size_t t = 0; t < count; ++t) {
    tasks.push_back(new SliceTask(out, t * slice, (t + 1) * slice, static_cast<int>(t) + 1));
  }
  return tasks;
}

TEST(ThreadPool, EveryTaskRunsOnceAndIsDeletedWorkersGrowLazily) {
  ZEST::WorkersPool pool;
  const size_t slice = 1000;
  size_t most = 0;
  for (size_t count : {1u, 4u, 2u, 8u, 3u, 1u, 6u}) {
    std::vector<int> out(count * slice, 0);
    g_tasks_deleted = 0;
    std::vector<ZEST::Task*> tasks = make_tasks(&out, count, slice);
    pool.Execute(tasks);
    EXPECT_EQ(g_tasks_deleted.load(), static_cast<int>(count));
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], static_cast<int>(i / slice) + 1) << "tasks " << count << " at " << i;
    }
    most = std::max(most, count);
    EXPECT_EQ(pool.worker_count(), most - 1) << "after " << count << " tasks";
  }
}

TEST(ThreadPool, StressAlternatingTaskCountsResultsVisibleAfterExecute) {
  ZEST::WorkersPool pool;
  const size_t slice = 16;
  std::vector<int> out(6 * slice, 0);
  std::vector<int> expected(out.size(), 0);
  const size_t counts[] = {2, 4, 6};
  for (int round = 0; round < 5000; ++round) {
    const size_t count = counts[round % 3];
    pool.Execute(make_tasks(&out, count, slice));
    for (size_t i = 0; i < count * slice; ++i) expected[i] += static_cast<int>(i / slice) + 1;
    if (round % 997 == 0) {
      ASSERT_EQ(out, expected) << "round " << round;
    }
  }
  EXPECT_EQ(out, expected);
}

TEST(ThreadPool, TeardownJoinsSpinningAndBlockedWorkers) {
  std::vector<int> out(4, 0);
  {
    ZEST::WorkersPool spinning;
    spinning.Execute(make_tasks(&out, 4, 1));
  }  // workers are still in their spin phase here
  {
    ZEST::WorkersPool blocked;
    blocked.Execute(make_tasks(&out, 4, 1));
    // Long past the spin budget: the workers sleep on their condition variables.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    blocked.Execute(make_tasks(&out, 4, 1));  // and wake up for new work
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(out, (std::vector<int>{3, 6, 9, 12}));
  ZEST::WorkersPool never_used;  // nothing to join
}

// Every thread of the pool on one core: a waiting thread that kept the core
// would hold off the very thread it waits for. Some rounds come after a
// pause long enough for the workers to have blocked.
TEST(ThreadPool, MoreTasksThanCoresOnOneCoreRunOnceAndAreVisible) {
  std::thread driver([] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int core = 0;
    while (!CPU_ISSET(core, &allowed)) ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // This thread only; the workers it creates inherit the core.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

    ZEST::WorkersPool pool;
    const size_t slice = 4096;
    const size_t counts[] = {8, 3, 6, 2, 8};
    std::vector<int> out(8 * slice, 0);
    std::vector<int> expected(out.size(), 0);
    for (int round = 0; round < 300; ++round) {
      const size_t count = counts[round % 5];
      if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_tasks_deleted = 0;
      pool.Execute(make_tasks(&out, count, slice));
      ASSERT_EQ(g_tasks_deleted.load(), static_cast<int>(count)) << "round " << round;
      for (size_t i = 0; i < count * slice; ++i) expected[i] += static_cast<int>(i / slice) + 1;
      ASSERT_EQ(out, expected) << "round " << round;
    }
    EXPECT_EQ(pool.worker_count(), 7u);
  });
  driver.join();
}

int g_create_calls = 0;
int failing_second_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (++g_create_calls == 2) return 11;  // EAGAIN
  return pthread_create(t, a, f, arg);
}

TEST(ThreadPool, WorkerThatCannotStartDoesNotHangExecute) {
  g_create_calls = 0;
  ZEST::set_thread_create_hook(failing_second_create);
  {
    ZEST::WorkersPool pool;
    for (int round = 0; round < 3; ++round) {
      std::vector<int> out(4 * 8, 0);
      g_tasks_deleted = 0;
      pool.Execute(make_tasks(&out, 4, 8));
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int>(i / 8) + 1);
      EXPECT_EQ(g_tasks_deleted.load(), 4);
    }
    EXPECT_EQ(g_create_calls, 3);
  }
  ZEST::set_thread_create_hook(nullptr);
}

int g_fail_create_call = 0;
int failing_nth_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (++g_create_calls == g_fail_create_call) return 11;  // EAGAIN
  return pthread_create(t, a, f, arg);
}

// Whichever worker's thread cannot be created (the first, a middle or the
// last of three), each of the four tasks runs exactly once, in every round.
TEST(ThreadPool, AnyWorkerThatCannotStartLeavesEveryTaskRunOnce) {
  for (int failing : {1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "thread " << failing << " of 3 not created");
    g_create_calls = 0;
    g_fail_create_call = failing;
    ZEST::set_thread_create_hook(failing_nth_create);
    testsupport::LogCapture log;
    {
      ZEST::WorkersPool pool;
      for (int round = 0; round < 3; ++round) {
        std::vector<int> out(4 * 8, 0);
        g_tasks_deleted = 0;
        pool.Execute(make_tasks(&out, 4, 8));
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], static_cast<int>(i / 8) + 1) << "round " << round << " at " << i;
        EXPECT_EQ(g_tasks_deleted.load(), 4);
      }
      EXPECT_EQ(pool.worker_count(), 3u);
    }
    // The line carries the thread pool's own label, whatever its file is called.
    EXPECT_TRUE(log.contains("thread not created (11)[zest_threadpool|")) << log.dump();
    ZEST::set_thread_create_hook(nullptr);
  }
}

TEST(ThreadPool, WorkerThatCannotBeAllocatedDoesNotAbortExecute) {
  testsupport::LogCapture log;
  ZEST::WorkersPool pool;
  for (int round = 0; round < 2; ++round) {
    std::vector<int> out(4 * 8, 0);
    g_tasks_deleted = 0;
    std::vector<ZEST::Task*> tasks = make_tasks(&out, 4, 8);
    arm_failure(sizeof(ZEST::Worker), 1);  // the second worker
    pool.Execute(tasks);
    disarm_failure();
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int>(i / 8) + 1);
    EXPECT_EQ(g_tasks_deleted.load(), 4);
    EXPECT_EQ(pool.worker_count(), 3u);
  }
  EXPECT_EQ(log.count("worker 1: allocation failed", ANDROID_LOG_ERROR), 1) << log.dump();
}

TEST(ThreadPool, RegistryThatCannotBeAllocatedIsReported) {
  for (std::size_t size : {sizeof(workers_pools), sizeof(ZEST::WorkersPool)}) {
    testsupport::LogCapture log;
    workers_pools* slot = nullptr;
    arm_failure(size, 0);
    const int r = create_workers_pools(&slot);
    disarm_failure();
    EXPECT_EQ(r, -1) << size;
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(log.contains("registry allocation failed", ANDROID_LOG_ERROR));
  }
}

TEST(ThreadPool, RegistryLookupAndTeardown) {
  EXPECT_EQ(get_workers_pool(nullptr), nullptr);
  EXPECT_EQ(create_workers_pools(nullptr), -1);

  alignas(32) static uint8_t block[4096];
  _workspace_ ws;
  EXPECT_EQ(get_workers_pool(&ws), nullptr);
  ws.memp = new zest_memp(block, sizeof(block));

  ASSERT_EQ(create_workers_pools(&ws.runtime->copt_pools), 0);
  ZEST::WorkersPool* pool = get_workers_pool(&ws);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ws.runtime->copt_pools->max_weight_count, 0);
  std::vector<int> out(3, 0);
  pool->Execute(make_tasks(&out, 3, 1));

  // The scratch buffer comes from the workspace's pool and goes back to it.
  ws.runtime->copt_pools->max_weight_count = 100;
  void* scratch = ws_scratch_buffer(&ws);
  ASSERT_NE(scratch, nullptr);
  EXPECT_GE(reinterpret_cast<uint8_t*>(scratch), block);
  EXPECT_LT(reinterpret_cast<uint8_t*>(scratch), block + sizeof(block));
  EXPECT_EQ(ws.memp->pCellHeader->used, 1u);
  destroy_workers_pools(&ws);
  EXPECT_EQ(ws.runtime->copt_pools, nullptr);
  EXPECT_EQ(ws.memp->pCellHeader->used, 0u);
  destroy_workers_pools(&ws);  // nothing left to do

  ws.runtime->qopt_pools[0] = new ZEST::WorkersPool();
  static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools[0])->Execute(make_tasks(&out, 2, 1));
  qopt_destroy_workers_pools(&ws);
  EXPECT_TRUE(ws.runtime->qopt_pools.empty());
  qopt_destroy_workers_pools(nullptr);
  EXPECT_EQ(out, (std::vector<int>{2, 4, 3}));
}

// Polls `done` for a long while; what a test waits for with it happens in
// microseconds unless the pool is broken.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The sleep's safety timeout is far longer than a wake takes, so a last
// decrement that does not wake the sleeping waiter shows as a timed-out
// sleep, whatever the machine's speed.
TEST(ThreadPool, TheCountersLastDecrementWakesItsSleepingWaiter) {
  ZEST::BlockingCounter counter;
  counter.set_sleep_timeout_ns(1000000000L);
  for (int round = 0; round < 3; ++round) {
    counter.Reset(2);
    std::thread waiter([&counter] { counter.Wait(); });
    EXPECT_FALSE(counter.DecrementCount());
    ASSERT_TRUE(eventually([&counter] { return counter.sleeping(); }));
    // Time to get from the flag into the sleep itself; one that is not yet
    // asleep sees the flag cleared and does not sleep at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(counter.DecrementCount());
    waiter.join();
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(counter.timed_out_sleeps(), 0u);
}

// A worker's task that finishes only once the driving thread sleeps on the
// pool's counter: the worker that finishes long after the driving thread's
// own task. The driving thread's task waits for it to start, so it is not
// taken back.
class FinishAfterTheDriverSleeps : public ZEST::Task {
 public:
  FinishAfterTheDriverSleeps(const ZEST::BlockingCounter* counter, std::atomic<bool>* started)
      : counter_(counter), started_(started) {}
  void Run() override {
    started_->store(true);
    while (!counter_->sleeping()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  const ZEST::BlockingCounter* counter_;
  std::atomic<bool>* started_;
};

class WaitUntilStarted : public ZEST::Task {
 public:
  explicit WaitUntilStarted(std::atomic<bool>* started) : started_(started) {}
  void Run() override { ASSERT_TRUE(eventually([this] { return started_->load(); })); }

 private:
  std::atomic<bool>* started_;
};

class Nop : public ZEST::Task {
 public:
  void Run() override {}
};

TEST(ThreadPool, AWorkerFinishingLateWakesTheSleepingDrivingThread) {
  ZEST::WorkersPool pool;
  ZEST::BlockingCounter& counter = pool.counter_for_tests();
  counter.set_sleep_timeout_ns(1000000000L);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> started{false};
    pool.Execute({new FinishAfterTheDriverSleeps(&counter, &started), new WaitUntilStarted(&started)});
  }
  EXPECT_EQ(counter.timed_out_sleeps(), 0u);
}

// Workers that would wait a minute before they block: only Rest makes them
// block within the test, and only the next Execute's wake gets them all out,
// those it hands no task as well.
TEST(ThreadPool, RestBlocksTheWorkersAtOnceAndTheNextExecuteWakesThemAll) {
  ZEST::WorkersPool pool;
  pool.set_worker_yield_ns(60000000000LL);
  std::vector<int> out(4, 0);
  pool.Execute(make_tasks(&out, 4, 1));
  for (int round = 0; round < 3; ++round) {
    pool.Rest();
    ASSERT_TRUE(eventually([&pool] { return pool.blocked_workers() == 3; })) << "round " << round;
    pool.Execute(make_tasks(&out, 2, 1));
    ASSERT_TRUE(eventually([&pool] { return pool.blocked_workers() == 0; })) << "round " << round;
  }
  // Rest and Execute back to back, before the workers have acted on either.
  for (int round = 0; round < 2000; ++round) {
    if (round % 3 == 0) pool.Rest();
    pool.Execute(make_tasks(&out, 4, 1));
  }
  EXPECT_EQ(out, (std::vector<int>{2004, 4008, 6003, 8004}));
}

// A run of the network wakes the workers of both CPU pools before its first
// layer and ends with them blocked.
ZEST::WorkersPool* g_run_pools[2];
int g_runs_that_found_workers_blocked = 0;
int32_t run_on_both_pools(_workspace_*, int32_t) {
  for (ZEST::WorkersPool* pool : g_run_pools) {
    if (g_runs_that_found_workers_blocked == 0 && !eventually([pool] { return pool->blocked_workers() == 0; }))
      ++g_runs_that_found_workers_blocked;
  }
  for (ZEST::WorkersPool* pool : g_run_pools) {
    pool->Execute({new Nop, new Nop, new Nop});
  }
  return 0;
}

TEST(ThreadPool, TheEnginesRunWakesTheWorkersAndEndsWithThemBlocked) {
  _workspace_ ws;
  ASSERT_EQ(create_workers_pools(&ws.runtime->copt_pools), 0);
  ws.runtime->qopt_pools[0] = new ZEST::WorkersPool();
  g_run_pools[0] = get_workers_pool(&ws);
  g_run_pools[1] = static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools[0]);
  for (ZEST::WorkersPool* pool : g_run_pools) pool->set_worker_yield_ns(60000000000LL);
  ws.net_run = run_on_both_pools;
  g_runs_that_found_workers_blocked = 0;
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(impl_run(&ws), 1);
    for (ZEST::WorkersPool* pool : g_run_pools) {
      ASSERT_TRUE(eventually([pool] { return pool->blocked_workers() == 2; })) << "frame " << frame;
    }
  }
  EXPECT_EQ(impl_prepare(&ws, nullptr, 0), 1);  // the set-up pass likewise
  for (ZEST::WorkersPool* pool : g_run_pools) {
    EXPECT_TRUE(eventually([pool] { return pool->blocked_workers() == 2; }));
  }
  EXPECT_EQ(g_runs_that_found_workers_blocked, 0);
}

}  // namespace
