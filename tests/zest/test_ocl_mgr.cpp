// The OpenCL manager without a device: Init fails, memory operations fail
// with their log lines, and the device-free logic (image pool, default work
// sizes, tuned tables, error names) behaves as the GPU backend relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ocl_mgr.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

cl_mem fake_handle(uintptr_t id) { return reinterpret_cast<cl_mem>(id * 64); }

TEST(OclManager, WithoutDeviceInitAndMemoryOperationsFailCleanly) {
  LogCapture log;
  nnnOCLMgr_t mgr;
  EXPECT_EQ(mgr.gpuType, 0);
  EXPECT_FALSE(mgr.Init(true, true, false, false));
  EXPECT_TRUE(mgr.bProfiling);
  EXPECT_TRUE(mgr.bTune);
  EXPECT_FALSE(mgr.IsSupportedGpu());
  EXPECT_EQ(mgr.CreateBuffer(64, CL_MEM_READ_WRITE), nullptr);
  EXPECT_TRUE(log.contains("failed to create buffer!!", 6));
  char dst[16];
  EXPECT_FALSE(mgr.ReadBuffer(fake_handle(1), dst, 16));
  EXPECT_TRUE(log.contains("Read Buffer failed! ret = ", 6));
  EXPECT_FALSE(mgr.ReadImage(fake_handle(1), dst, 1, 1));
  EXPECT_FALSE(mgr.CopyBuffer(16, fake_handle(1), fake_handle(2), 0));
  EXPECT_FALSE(mgr.CopyImage(1, 1, fake_handle(1), fake_handle(2), 0));
  EXPECT_EQ(mgr.CreateImage(4, 4, CL_MEM_READ_WRITE, nullptr, true), nullptr);
  EXPECT_TRUE(log.contains("failed to create image object!!", 6));
  EXPECT_TRUE(mgr.Uninit());
  EXPECT_TRUE(mgr.Uninit());
}

TEST(OclManager, ImagePoolTakesExactSizesOldestFirst) {
  nnnOCLMgr_t mgr;
  cl_mem a = fake_handle(1), b = fake_handle(2);
  mgr.RecycleImage(a, 8, 4);
  mgr.RecycleImage(b, 8, 4);
  // A handle already pooled is not pooled twice; no image is no entry.
  // (An image of unusable size is released instead: the device tests hold that.)
  mgr.RecycleImage(a, 8, 4);
  EXPECT_FALSE(mgr.PushImagePool(nullptr, 8, 4));
  EXPECT_FALSE(mgr.PushImagePool(fake_handle(3), 0, 4));
  EXPECT_EQ(mgr.imagePool.size(), 2u);
  // Only the exact size is taken, the oldest first. (Which requests take from
  // the pool at all, and what they take, asks the device: the device tests
  // hold that, with real images.)
  EXPECT_EQ(mgr.PopImagePool(16, 4), nullptr);
  EXPECT_EQ(mgr.PopImagePool(8, 8), nullptr);
  EXPECT_EQ(mgr.PopImagePool(8, 4), a);
  EXPECT_EQ(mgr.PopImagePool(8, 4), b);
  EXPECT_TRUE(mgr.imagePool.empty());

  mgr.RecycleImage(a, 3, 2);
  mgr.RecycleImage(b, 1, 70);
  std::vector<oclImageInfo> list;
  mgr.ListImagePool(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].width, 3);
  EXPECT_EQ(list[0].height, 2);
  EXPECT_EQ(list[1].width, 1);
  EXPECT_EQ(list[1].height, 70);
  EXPECT_EQ(mgr.PopImagePool(1, 70), b);
  // The handles are not device objects: nothing may release them.
  mgr.imagePool.clear();
}

TEST(OclManager, DefaultLocalSize) {
  struct Case {
    size_t g[3];
    int max;
    size_t want[3];
  } cases[] = {
      {{64, 64, 1}, 1024, {64, 8, 1}},
      {{3, 2, 2}, 256, {3, 2, 2}},
      {{255, 4, 4}, 256, {17, 2, 2}},  // start values above the maximum: odd factors shrink
      {{63, 4, 4}, 256, {63, 2, 2}},   // start values at most the maximum: the rule as is
      {{1, 1, 1}, 64, {1, 1, 1}},
      {{16, 16, 16}, 64, {8, 2, 2}},  // growth stops below the maximum
      // Absurd sizes: products beyond 64 bits (a prime shrinks to 1), a zero
      // global size (divisible by everything) beside a negative one. Neither
      // overflows nor spins.
      {{2147483647, 2147483647, 2147483647}, 1024, {1, 1, 1}},
      {{2, 2, 2}, 1, {1, 1, 1}},
      {{0, 0xFFFFFFFDu, 1}, 1024, {size_t{1} << 31, static_cast<size_t>(int64_t{-3}), 1}},
  };
  for (const Case& c : cases) {
    oclKernelInfo k;
    std::memcpy(k.globalSize, c.g, sizeof c.g);
    k.maxGroupSize = c.max;
    nnnOCLMgr_t mgr;
    mgr.SetDefaultLocalSize(&k);
    EXPECT_EQ(k.localSize[0], c.want[0]) << c.g[0] << "," << c.g[1] << "," << c.g[2];
    EXPECT_EQ(k.localSize[1], c.want[1]) << c.g[0] << "," << c.g[1] << "," << c.g[2];
    EXPECT_EQ(k.localSize[2], c.want[2]) << c.g[0] << "," << c.g[1] << "," << c.g[2];
  }
}

TEST(OclManager, LoadKernelsGroupSizeAppliesOnlyAnExactMatch) {
  // Tables are large; keep them off the stack.
  auto table = std::make_unique<oclGroupTuneInfo[]>(4);
  std::memset(table.get(), 0, sizeof(oclGroupTuneInfo) * 4);
  const char* layers[] = {"conv2d/1", "join_add/294", "mask/641"};
  auto fill = [&](oclGroupTuneInfo& e, const char* gpu, int count, int base) {
    e.gpuName = gpu;
    e.count = count;
    for (int i = 0; i < count && i < 3; ++i) e.items[i] = {layers[i], base + i, 2, 1};
  };
  auto make_mgr = [&](int gpu_type) {
    auto mgr = std::make_unique<nnnOCLMgr_t>();
    mgr->gpuType = gpu_type;
    for (const char* l : layers) {
      oclKernelInfo k;
      k.layerName = l;
      k.localSize[0] = k.localSize[1] = k.localSize[2] = 9;
      mgr->runList.push_back(k);
    }
    return mgr;
  };
  auto unchanged = [](const nnnOCLMgr_t& m) {
    for (const oclKernelInfo& k : m.runList)
      if (k.localSize[0] != 9 || k.localSize[1] != 9 || k.localSize[2] != 9) return false;
    return true;
  };

  fill(table[0], "Adreno630", 2, 10);  // count differs from the run list: skipped
  fill(table[1], nullptr, 3, 20);      // no name never matches
  fill(table[2], "Adreno615", 3, 30);
  fill(table[3], "Adreno630", 3, 40);
  {
    LogCapture log;
    zest_set_log(ZEST_LOG_INFO, nullptr);
    auto mgr = make_mgr(9);  // "Adreno630"
    EXPECT_FALSE(mgr->LoadKernelsGroupSize(table.get(), 0));
    EXPECT_TRUE(unchanged(*mgr));
    EXPECT_TRUE(mgr->LoadKernelsGroupSize(table.get(), 4));
    EXPECT_EQ(mgr->runList[0].localSize[0], 40u);
    EXPECT_EQ(mgr->runList[2].localSize[0], 42u);
    EXPECT_EQ(mgr->runList[2].localSize[1], 2u);
    EXPECT_TRUE(log.contains("Load Kernels Group Size Successfully!", 4));
    zest_set_log(ZEST_LOG_ERROR, nullptr);
  }
  {
    auto mgr = make_mgr(7);  // a 616 reads the "Adreno615" entry
    EXPECT_TRUE(mgr->LoadKernelsGroupSize(table.get(), 4));
    EXPECT_EQ(mgr->runList[1].localSize[0], 31u);
  }
  {
    // One differing layer name: nothing applied, no later entry tried.
    table[2].items[1].layerName = "join_add/295";
    fill(table[3], "Adreno615", 3, 40);
    auto mgr = make_mgr(7);
    EXPECT_FALSE(mgr->LoadKernelsGroupSize(table.get(), 4));
    EXPECT_TRUE(unchanged(*mgr));
    table[2].items[1].layerName = nullptr;  // a missing name is a mismatch too
    EXPECT_FALSE(mgr->LoadKernelsGroupSize(table.get(), 4));
  }
  {
    // A count beyond the rows an entry has is never trusted.
    auto mgr = make_mgr(5);
    mgr->runList.resize(1500);
    fill(table[0], "Adreno530", 1500, 0);
    EXPECT_FALSE(mgr->LoadKernelsGroupSize(table.get(), 1));
  }
}

TEST(OclManager, ErrorNamesAndModelNames) {
  EXPECT_STREQ(nnn_ocl_errstr(0), "CL_SUCCESS");
  EXPECT_STREQ(nnn_ocl_errstr(-12), "CL_MAP_FAILURE");
  EXPECT_STREQ(nnn_ocl_errstr(-13), "Unknown CL error");
  EXPECT_STREQ(nnn_ocl_errstr(-19), "Unknown CL error");
  EXPECT_STREQ(nnn_ocl_errstr(-30), "CL_INVALID_VALUE");
  EXPECT_STREQ(nnn_ocl_errstr(-54), "CL_INVALID_WORK_GROUP_SIZE");
  EXPECT_STREQ(nnn_ocl_errstr(-68), "CL_INVALID_DEVICE_PARTITION_COUNT");
  EXPECT_STREQ(nnn_ocl_errstr(-69), "Unknown CL error");
  EXPECT_STREQ(nnn_ocl_errstr(1), "Unknown CL error");
  EXPECT_STREQ(gpu_type_names[0], "Unkown");
  EXPECT_STREQ(gpu_type_names[7], "Adreno615");
  EXPECT_STREQ(gpu_type_names[14], "AMD");
  nnnOCLMgr_t mgr;
  const bool supported[OCL_GPU_TYPE_COUNT] = {false, true,  true,  true, true,  false, true, true,
                                              false, true,  true,  false, false, true,  false};
  for (int t = 0; t < OCL_GPU_TYPE_COUNT; ++t) {
    mgr.gpuType = t;
    EXPECT_EQ(mgr.IsSupportedGpu(), supported[t]) << t;
  }
}

}  // namespace
