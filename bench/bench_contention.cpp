// The portrait network through the segmentation API (selector 8, 128x128
// NV21 frames) as a camera pipeline runs it: frames back to back or 33 ms
// apart, on a quiet machine or with 1 or 2 other threads spinning on the
// engine's cores. The process runs on the first 4 cores it is allowed
// (choose them with taskset); a busy thread is pinned to each of the first
// k of them. Every condition runs at the API's 4 engine threads and at 1
// (the handle's engine started again with one thread). Counters: p50 and p90
// of the frame in milliseconds, and `cpu_ms`, the CPU time the process
// spends per frame (all its threads, the busy ones excepted, over the frames
// of the condition; gaps included, so it counts what the engine's threads
// burn while they wait for the next frame). `idle` is the process's CPU time between
// 100 ms and 1 s after its last frame, in % of one core; `goals` sets the
// ratios the pool is held to from the figures of this run:
//   a_1t_over_4t          back-to-back 1-thread p50 over 4-thread p50 (>= 2)
//   b_p50_over_a, b_p90_over_a   33 ms gaps over back to back, 4 threads
//                                (<= 1.3 and <= 2)
//   <busy cond>_p50_4t_over_1t   4-thread p50 over the 1-thread p50 (<= 1)
//   <busy cond>_p90_4t_over_1t   4-thread p90 over the 1-thread p50 (<= 2)
//   <cond>_cpu_4t_over_1t        4-thread CPU per frame over the 1-thread
//                                one (<= 2 at 33 ms gaps)
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_frame.h"
#include "omnimask.h"
#include "omnimask_handle.h"

namespace {

constexpr int kFrameSize = 128;
constexpr int kCores = 4;

struct condition {
  const char* name;
  int gap_ms;
  int busy;
};
const condition kConditions[] = {
    {"back_to_back", 0, 0},       {"gap33ms", 33, 0},       {"back_to_back_busy1", 0, 1},
    {"back_to_back_busy2", 0, 2}, {"gap33ms_busy1", 33, 1}, {"gap33ms_busy2", 33, 2},
};
constexpr int kConditionCount = sizeof(kConditions) / sizeof(kConditions[0]);
const int kThreadCounts[] = {4, 1};

struct percentiles {
  bool set = false;
  double p50 = 0, p90 = 0;
  double cpu_ms = 0;  // process CPU time per frame
};
// [condition][0: 4 threads, 1: 1 thread]
percentiles g_results[kConditionCount][2];
double g_idle_pct = -1;

// The cores the process keeps, taken from its allowed set once; the calling
// thread is pinned to them so that the engine's workers inherit them.
const std::vector<int>& engine_cores() {
  static const std::vector<int> cores = [] {
    std::vector<int> picked;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return picked;
    for (int c = 0; c < CPU_SETSIZE && static_cast<int>(picked.size()) < kCores; ++c) {
      if (CPU_ISSET(c, &allowed)) picked.push_back(c);
    }
    return picked;
  }();
  return cores;
}

bool pin_to(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// Threads that spin on one core each until destroyed.
class busy_threads {
 public:
  busy_threads(const std::vector<int>& cores, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, core = cores[static_cast<size_t>(i)]] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        sink_.store(x, std::memory_order_relaxed);
      });
    }
  }
  ~busy_threads() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
  }
  // The CPU time these threads have used so far: the process's CPU time
  // less this is what the engine costs.
  double cpu_seconds_used() {
    double sum = 0;
    for (std::thread& t : threads_) {
      clockid_t clock;
      if (pthread_getcpuclockid(t.native_handle(), &clock) == 0) sum += cpu_seconds(clock);
    }
    return sum;
  }
  busy_threads(const busy_threads&) = delete;
  busy_threads& operator=(const busy_threads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// Starts the handle's engine again with `threads` engine threads.
bool restart_engine(omnimask_handle* h, int threads) {
  _workspace_* ws = &h->workspace;
  const char* model = ws->model_name;
  const int32_t w = ws->input_w, hh = ws->input_h;
  impl_net_uninit(ws);
  impl_uninit(ws);
  ws->model_name = model;
  ws->input_w = w;
  ws->input_h = hh;
  if (impl_init(ws, h->net_init, h->net_run, h->net_uninit, h->filter, threads, nullptr, 0, 0) < 0)
    return false;
  return impl_net_init(ws) >= 0 && impl_status(ws) >= 0;
}

struct frame_runner {
  void* handle = nullptr;
  bench::Frame frame = bench::make_frame(KVT_FMT_NV21, kFrameSize, kFrameSize);
  std::vector<uint8_t> mask = std::vector<uint8_t>(static_cast<size_t>(kFrameSize) * kFrameSize);
  omnimask_result result;
  omnimask_params params = {0, 0};

  // The handle at `threads` engine threads, one frame run; NULL message on success.
  const char* open(int threads) {
    handle = omnimask_init(8, 4, 0);
    if (!handle) return "omnimask_init(8) failed: is the portrait network and its CPU backends built?";
    if (threads != 4 && !restart_engine(static_cast<omnimask_handle*>(handle), threads)) {
      return "engine restart failed";
    }
    result.mask_b = kvtImage{KVT_FMT_GRAY8, kFrameSize, kFrameSize, 0, {mask.data()}, {kFrameSize}};
    return run() ? nullptr : "omnimask_process failed";
  }
  bool run() { return omnimask_process(handle, &frame.image, &params, &result) == 0; }
  ~frame_runner() { omnimask_uninit(handle); }
};

double percentile(std::vector<double>* v, double q) {
  if (v->empty()) return 0.0;
  std::sort(v->begin(), v->end());
  return (*v)[static_cast<size_t>(q * static_cast<double>(v->size() - 1) + 0.5)];
}

void sleep_ms(int ms) {
  const timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void bm_frames(benchmark::State& state, int cond, int thread_slot) {
  const condition& c = kConditions[cond];
  const std::vector<int>& cores = engine_cores();
  if (static_cast<int>(cores.size()) < kCores || !pin_to(cores)) {
    state.SkipWithError("fewer than 4 cores allowed");
    return;
  }
  frame_runner runner;
  if (const char* failure = runner.open(kThreadCounts[thread_slot])) {
    state.SkipWithError(failure);
    return;
  }
  std::vector<double> ms;
  ms.reserve(1 << 16);
  bool ok = true;
  double cpu_seconds = 0;
  int64_t frames = 0;
  {
    busy_threads busy(cores, c.busy);
    const double cpu0 = process_cpu_seconds() - busy.cpu_seconds_used();
    for (auto _ : state) {
      if (c.gap_ms > 0) sleep_ms(c.gap_ms);
      const auto t0 = std::chrono::steady_clock::now();
      ok = runner.run() && ok;
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
      if (ms.size() < ms.capacity()) ms.push_back(took.count());
      ++frames;
    }
    cpu_seconds = process_cpu_seconds() - busy.cpu_seconds_used() - cpu0;
  }
  if (!ok) {
    state.SkipWithError("a frame failed");
    return;
  }
  percentiles& r = g_results[cond][thread_slot];
  r.set = true;
  r.p50 = percentile(&ms, 0.5);
  r.p90 = percentile(&ms, 0.9);
  r.cpu_ms = frames > 0 ? 1000.0 * cpu_seconds / static_cast<double>(frames) : 0.0;
  state.counters["p50_ms"] = r.p50;
  state.counters["p90_ms"] = r.p90;
  state.counters["cpu_ms"] = r.cpu_ms;
  state.counters["frames"] = static_cast<double>(ms.size());
}

// An open handle after its last frame: what its engine threads cost while
// no frame comes.
void bm_idle(benchmark::State& state) {
  const std::vector<int>& cores = engine_cores();
  if (static_cast<int>(cores.size()) < kCores || !pin_to(cores)) {
    state.SkipWithError("fewer than 4 cores allowed");
    return;
  }
  frame_runner runner;
  if (const char* failure = runner.open(4)) {
    state.SkipWithError(failure);
    return;
  }
  for (auto _ : state) {
    for (int f = 0; f < 10; ++f) runner.run();
    const auto last = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(last + std::chrono::milliseconds(100));
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(last + std::chrono::milliseconds(1000));
    const double cpu1 = process_cpu_seconds();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    g_idle_pct = 100.0 * (cpu1 - cpu0) / wall.count();
  }
  state.counters["idle_pct_of_core"] = g_idle_pct;
}

void bm_goals(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto at = [](const char* name, int slot) -> const percentiles& {
    for (int i = 0; i < kConditionCount; ++i) {
      if (std::string(kConditions[i].name) == name) return g_results[i][slot];
    }
    return g_results[0][slot];
  };
  const percentiles& a4 = at("back_to_back", 0);
  const percentiles& a1 = at("back_to_back", 1);
  const percentiles& b4 = at("gap33ms", 0);
  if (a4.set && a1.set) state.counters["a_1t_over_4t"] = a1.p50 / a4.p50;
  if (a4.set && b4.set) {
    state.counters["b_p50_over_a"] = b4.p50 / a4.p50;
    state.counters["b_p90_over_a"] = b4.p90 / a4.p50;
  }
  for (int i = 0; i < kConditionCount; ++i) {
    const percentiles& t4 = g_results[i][0];
    const percentiles& t1 = g_results[i][1];
    if (!t4.set || !t1.set) continue;
    const std::string n = kConditions[i].name;
    if (t1.cpu_ms > 0) state.counters[n + "_cpu_4t_over_1t"] = t4.cpu_ms / t1.cpu_ms;
    if (kConditions[i].busy == 0) continue;
    state.counters[n + "_p50_4t_over_1t"] = t4.p50 / t1.p50;
    state.counters[n + "_p90_4t_over_1t"] = t4.p90 / t1.p50;
  }
  if (g_idle_pct >= 0) state.counters["idle_pct_of_core"] = g_idle_pct;
}

int register_all() {
  for (int cond = 0; cond < kConditionCount; ++cond) {
    for (int slot = 0; slot < 2; ++slot) {
      const std::string name = std::string("contention/") + kConditions[cond].name +
                               "/threads:" + std::to_string(kThreadCounts[slot]);
      benchmark::RegisterBenchmark(name.c_str(), bm_frames, cond, slot)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("contention/idle", bm_idle)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("contention/goals", bm_goals)->Iterations(1);
  return 0;
}

const int registered = register_all();

}  // namespace
