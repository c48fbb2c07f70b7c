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

// A bright subject on a dark background.
std::vector<uint8_t> make_nv21() {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double u = (x + 0.5) / kWidth - 0.4, v = (y + 0.5) / kHeight - 0.55;
      const bool subject = u * u / 0.04 + v * v / 0.12 <= 1.0;
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = subject ? 230 : 40;
      p[1] = subject ? 200 : 50 + (x + y) % 7;
      p[2] = subject ? 170 : 70;
    }
  }
  std::vector<uint8_t> nv21(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  kvtImage src{KVT_FMT_RGB888, kWidth, kHeight, 0, {rgb.data()}, {3 * kWidth}};
  kvtImage dst{KVT_FMT_NV21,    kWidth, kHeight, 0, {nv21.data(), nv21.data() + kWidth * kHeight},
               {kWidth, kWidth}};
  kvtColorRGB888toNV21u8(&src, &dst);
  return nv21;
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
  std::vector<uint8_t> nv21 = make_nv21();
  kvtImage frame{KVT_FMT_NV21,    kWidth, kHeight, 0, {nv21.data(), nv21.data() + kWidth * kHeight},
                 {kWidth, kWidth}};
  std::vector<uint8_t> a(static_cast<size_t>(kWidth) * kHeight), b(a.size()), c(a.size());
  omnimask_result res;
  res.mask_a = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {a.data()}, {kWidth}};
  res.mask_b = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {b.data()}, {kWidth}};
  res.mask_c = kvtImage{KVT_FMT_GRAY8, kWidth, kHeight, 0, {c.data()}, {kWidth}};
  const omnimask_params params = {90, 0};
  // The first frame outside the timing.
  if (omnimask_process(handle, &frame, &params, &res) != 0) state.SkipWithError("omnimask_process failed");
  for (auto _ : state) {
    if (omnimask_process(handle, &frame, &params, &res) != 0) {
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
