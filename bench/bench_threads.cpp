// Per-call overhead of the CPU thread pool: one Execute of 1, 2, 4 or 8
// trivial tasks, i.e. what every threaded layer pays before doing any work.
// frame324 scales the per-call time to one frame of a 324-layer network.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench_common.h"
#include "thread_pool.h"

namespace {

std::atomic<int> g_sink{0};

class TouchTask : public ZEST::Task {
 public:
  void Run() override { g_sink.fetch_add(1, std::memory_order_relaxed); }
};

std::vector<ZEST::Task*> make_tasks(int count) {
  std::vector<ZEST::Task*> tasks(count);
  for (auto& t : tasks) t = new TouchTask();
  return tasks;
}

void set_frame_counter(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["frame324"] = benchmark::Counter(
      1.0 / 324, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Back-to-back calls: the workers are still spinning when the next arrives.
// Tasks are allocated per call, as the operators do.
void bm_execute(benchmark::State& state, int tasks) {
  ZEST::WorkersPool pool;
  pool.Execute(make_tasks(tasks));  // creates the workers outside the timing
  for (auto _ : state) pool.Execute(make_tasks(tasks));
  set_frame_counter(state);
}

// Percentiles of single calls, microseconds: on a loaded machine a few
// calls stall for milliseconds (a descheduled worker keeps the caller
// spinning) and the mean alone hides that most calls take well under one.
void set_latency_counters(benchmark::State& state, std::vector<double>* us) {
  if (us->empty()) return;
  std::sort(us->begin(), us->end());
  const auto at = [&](double q) { return (*us)[static_cast<size_t>(q * double(us->size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us->back();
}

// Execute alone timed call by call (tasks allocated outside the timing).
void bm_execute_latency(benchmark::State& state, int tasks) {
  ZEST::WorkersPool pool;
  pool.Execute(make_tasks(tasks));
  std::vector<double> us;
  us.reserve(static_cast<size_t>(std::min<benchmark::IterationCount>(state.max_iterations, 1 << 20)));
  for (auto _ : state) {
    std::vector<ZEST::Task*> batch = make_tasks(tasks);
    const auto start = std::chrono::steady_clock::now();
    pool.Execute(batch);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (us.size() < us.capacity()) us.push_back(took.count() * 1e6);
  }
  set_latency_counters(state, &us);
}

// After an idle gap well past the workers' spin and yield phases they sleep
// on their condition variables: the cost of waking them.
void bm_execute_after_idle(benchmark::State& state, int tasks) {
  ZEST::WorkersPool pool;
  pool.Execute(make_tasks(tasks));
  const timespec idle = {0, 50 * 1000 * 1000};
  std::vector<double> us;
  for (auto _ : state) {
    nanosleep(&idle, nullptr);
    std::vector<ZEST::Task*> batch = make_tasks(tasks);
    const auto start = std::chrono::steady_clock::now();
    pool.Execute(batch);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    us.push_back(took.count() * 1e6);
  }
  set_latency_counters(state, &us);
}

// The first layer of a frame: the last frame's end rested the workers and
// they blocked; the new one's start wakes them (`woken`) or leaves the wake
// to Execute.
void bm_execute_after_rest(benchmark::State& state, int tasks, bool woken) {
  ZEST::WorkersPool pool;
  pool.Execute(make_tasks(tasks));
  std::vector<double> us;
  for (auto _ : state) {
    pool.Rest();
    const auto rested = std::chrono::steady_clock::now();
    while (pool.blocked_workers() < pool.worker_count() &&
           std::chrono::steady_clock::now() - rested < std::chrono::milliseconds(10)) {
    }
    std::vector<ZEST::Task*> batch = make_tasks(tasks);
    const auto start = std::chrono::steady_clock::now();
    if (woken) pool.Wake();
    pool.Execute(batch);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (us.size() < 1 << 16) us.push_back(took.count() * 1e6);
  }
  set_latency_counters(state, &us);
}

// What allocating and deleting the tasks alone costs, to subtract.
void bm_task_alloc(benchmark::State& state, int tasks) {
  for (auto _ : state) {
    std::vector<ZEST::Task*> batch = make_tasks(tasks);
    for (ZEST::Task* t : batch) t->Run();
    for (ZEST::Task* t : batch) delete t;
  }
  set_frame_counter(state);
}

int register_all() {
  for (int tasks : {1, 2, 4, 8}) {
    const std::string n = "tasks" + std::to_string(tasks);
    benchmark::RegisterBenchmark(("WorkersPool_Execute/" + n).c_str(), bm_execute, tasks)->UseRealTime();
    benchmark::RegisterBenchmark(("WorkersPool_Execute_latency/" + n).c_str(), bm_execute_latency, tasks)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("task_alloc_only/" + n).c_str(), bm_task_alloc, tasks);
  }
  for (int tasks : {2, 4}) {
    benchmark::RegisterBenchmark(("WorkersPool_Execute_after_idle/tasks" + std::to_string(tasks)).c_str(),
                                 bm_execute_after_idle, tasks)
        ->UseManualTime()
        ->Iterations(20);
    for (bool woken : {false, true}) {
      benchmark::RegisterBenchmark(("WorkersPool_Execute_after_rest/tasks" + std::to_string(tasks) +
                                    (woken ? "/woken" : "/asleep"))
                                       .c_str(),
                                   bm_execute_after_rest, tasks, woken)
          ->UseManualTime();
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace
