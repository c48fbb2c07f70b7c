// libkvt_omnimask frame by frame: a camera frame (NV21 1280x720 and
// 1920x1080, BGR888 640x480) to a mask at the frame's size with the portrait
// network on the CPU (4 engine threads, as the API runs it). Each frame is
// timed in its three steps: pre (scale, colour conversion, turn), net (input
// tensor and the engine run), post (class argmax, foreground check, turn
// back, scaling to the caller's mask). Counters in milliseconds: median and
// 95th percentile of each step and of the frame, around_over_net (pre + post
// over net, medians), heap allocations per frame after the first in each
// step, peak RSS.
// omnimask_init is timed on its own (set-up pass included).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_frame.h"
#include "frame_pipeline.h"
#include "omnimask.h"
#include "omnimask_handle.h"

// ---- Allocation count ----------------------------------------------------------------
// Every heap allocation of the process, C (the image library's row buffers)
// and C++ alike.

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One frame in the API's own three steps, each timed.
void bm_frame(benchmark::State& state, int format, int w, int h, int rotation) {
  void* handle = omnimask_init(8, 4, 0);
  if (!handle) {
    state.SkipWithError("omnimask_init(8) failed: is the portrait network and its CPU backends built?");
    return;
  }
  auto* hd = static_cast<omnimask_handle*>(handle);
  bench::Frame frame = bench::make_frame(format, w, h);
  std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
  omnimask_result result;
  result.mask_b = kvtImage{KVT_FMT_GRAY8, w, h, 0, {mask.data()}, {w}};
  const omnimask_params params = {rotation, 0};
  // The first frame allocates what the handle keeps (tensor buffers, vector
  // capacity); it is not counted.
  if (omnimask_process(handle, &frame.image, &params, &result) != 0) {
    state.SkipWithError("omnimask_process failed");
    omnimask_uninit(handle);
    return;
  }
  std::vector<double> pre, net, post, total;
  int64_t allocations[3] = {0, 0, 0};
  bool ok = true;
  for (auto _ : state) {
    const int64_t a0 = g_allocations.load(std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    const uint8_t* pixels = frame_prepare(hd, frame.image, params.rotation);
    const double t_pre = ms_since(t0);
    const int64_t a1 = g_allocations.load(std::memory_order_relaxed);
    const auto t1 = std::chrono::steady_clock::now();
    ok = ok && frame_run_network(hd, pixels);
    const double t_net = ms_since(t1);
    const int64_t a2 = g_allocations.load(std::memory_order_relaxed);
    const auto t2 = std::chrono::steady_clock::now();
    ok = ok && frame_finish(hd, params, &result);
    const double t_post = ms_since(t2);
    const int64_t a3 = g_allocations.load(std::memory_order_relaxed);
    allocations[0] += a1 - a0;
    allocations[1] += a2 - a1;
    allocations[2] += a3 - a2;
    pre.push_back(t_pre);
    net.push_back(t_net);
    post.push_back(t_post);
    total.push_back(t_pre + t_net + t_post);
  }
  omnimask_uninit(handle);
  if (!ok) {
    state.SkipWithError("a frame failed");
    return;
  }
  state.counters["pre_p50"] = percentile(pre, 0.5);
  state.counters["pre_p95"] = percentile(pre, 0.95);
  state.counters["net_p50"] = percentile(net, 0.5);
  state.counters["net_p95"] = percentile(net, 0.95);
  state.counters["post_p50"] = percentile(post, 0.5);
  state.counters["post_p95"] = percentile(post, 0.95);
  state.counters["frame_p50"] = percentile(total, 0.5);
  state.counters["frame_p95"] = percentile(total, 0.95);
  const double net50 = percentile(net, 0.5);
  state.counters["around_over_net"] =
      net50 > 0 ? (percentile(pre, 0.5) + percentile(post, 0.5)) / net50 : 0.0;
  const double frames = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["allocs_pre"] = static_cast<double>(allocations[0]) / frames;
  state.counters["allocs_net"] = static_cast<double>(allocations[1]) / frames;
  state.counters["allocs_post"] = static_cast<double>(allocations[2]) / frames;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.SetItemsProcessed(state.iterations());
}

// omnimask_init alone: engine start, weight binding and the set-up pass.
void bm_init(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    void* handle = omnimask_init(8, 4, 0);
    state.SetIterationTime(ms_since(t0) / 1000.0);
    if (!handle) {
      state.SkipWithError("omnimask_init(8) failed");
      return;
    }
    omnimask_uninit(handle);
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

BENCHMARK_CAPTURE(bm_frame, NV21_1280x720_rot0, KVT_FMT_NV21, 1280, 720, 0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_frame, NV21_1280x720_rot90, KVT_FMT_NV21, 1280, 720, 90)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_frame, NV21_1920x1080_rot0, KVT_FMT_NV21, 1920, 1080, 0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_frame, NV21_1920x1080_rot90, KVT_FMT_NV21, 1920, 1080, 90)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_frame, BGR888_640x480_rot0, KVT_FMT_BGR888, 640, 480, 0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_init)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
