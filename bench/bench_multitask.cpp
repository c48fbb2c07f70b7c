// Frame time of the multi-task networks through the segmentation API:
// selectors 6 (t2) and 9 (t7) replaying their recorded kernels on the OpenCL
// device with the development device policy on (PoCL's CPU device here, so
// the figures say nothing of a phone's GPU), beside selector 8 (the portrait
// network on the CPU, 4 engine threads). A 1280x720 NV21 frame to masks at
// the frame's size; omnimask_init (binding and recording) timed apart.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench_common.h"
#include "bench_frame.h"
#include "cl_device.h"
#include "omnimask.h"

namespace {

// PoCL caches compiled kernels under the user's home unless told otherwise.
const bool kCacheDirSet = (setenv("POCL_CACHE_DIR", KVT_POCL_CACHE_DIR, 0), true);

constexpr int kWidth = 1280, kHeight = 720;

void enable_policy() {
  OclDevPolicy policy;
  policy.accept_any_device_type = true;
  policy.treat_unrecognised_as_supported = true;
  nnn_ocl_set_dev_policy(policy);
}

void bm_frame(benchmark::State& state) {
  (void)kCacheDirSet;
  const int selector = static_cast<int>(state.range(0));
  enable_policy();
  void* handle = omnimask_init(selector, 4, 0);
  if (!handle) {
    state.SkipWithError("omnimask_init failed");
    return;
  }
  const bench::Frame frame = bench::make_frame(KVT_FMT_NV21, kWidth, kHeight);
  std::vector<uint8_t> a(static_cast<size_t>(kWidth) * kHeight), b(a.size()), c(a.size());
  omnimask_result res;
  res.mask_a = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {a.data()}, {kWidth}};
  res.mask_b = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {b.data()}, {kWidth}};
  res.mask_c = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {c.data()}, {kWidth}};
  const omnimask_params params = {90, 0};
  // The first frame outside the timing.
  if (omnimask_process(handle, &frame.image, &params, &res) != 0)
    state.SkipWithError("omnimask_process failed");
  for (auto _ : state) {
    if (omnimask_process(handle, &frame.image, &params, &res) != 0) {
      state.SkipWithError("omnimask_process failed");
      break;
    }
  }
  omnimask_uninit(handle);
}

void bm_init(benchmark::State& state) {
  (void)kCacheDirSet;
  const int selector = static_cast<int>(state.range(0));
  enable_policy();
  for (auto _ : state) {
    void* handle = omnimask_init(selector, 4, 0);
    if (!handle) {
      state.SkipWithError("omnimask_init failed");
      break;
    }
    state.PauseTiming();
    omnimask_uninit(handle);
    state.ResumeTiming();
  }
}

}  // namespace

// Selector 6: t2 (fp16 arrays, scene head), 9: t7 (float arrays), 8: portrait on the CPU.
BENCHMARK(bm_frame)
    ->ArgName("selector")
    ->Arg(6)
    ->Arg(9)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bm_init)->ArgName("selector")->Arg(6)->Arg(9)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
