// Selectors 6 and 9 through the segmentation API: with the development
// device policy on they run t2 and t7 on the OpenCL device (PoCL's CPU
// device here) and give masks a, b and c at the caller's size; with it off
// no GPU is found and they fall back to the portrait network. The fallback
// flag lives for the whole process, so every scenario runs in a child.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "child_check.h"
#include "cl_test_util.h"
#include "image_fixture.h"
#include "multitask_fixture.h"
#include "omnimask.h"
#include "omnimask_handle.h"
#include "scene_fixture.h"

namespace {

// Overlap each mask must reach with the subject: decoders 1, 2 and 3 sample
// every 4th, 8th and 16th pixel of the 256 x 256 network input.
constexpr double kMaskCIou = 0.88, kMaskAIou = 0.8, kMaskBIou = 0.65;

// An off-centre bright ellipse, clear of the frame's edges.
bool in_ellipse(double u, double v) {
  const double a = (u - 0.42) / 0.2, b = (v - 0.56) / 0.26;
  return a * a + b * b <= 1.0;
}

int segments_on_gpu(int selector) {
  cltest::enable_dev_policy();
  void* v = omnimask_init(selector, 4, 0);
  CHECK(v != nullptr);
  const omnimask_handle* h = static_cast<omnimask_handle*>(v);
  const bool t2 = selector == 6;
  CHECK(h->workspace.use_gpu && h->gpu_requested);
  CHECK(h->net_name == (t2 ? t2_model_name : t7_model_name));
  CHECK(!omnimask_gpu_unavailable());
  for (const int w : {320, 200}) {
    const int ht = w == 320 ? 240 : 360;
    imgtest::OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, w, ht);
    imgtest::OwnedImage a(KVT_FMT_GRAY8, w, ht), b(KVT_FMT_GRAY8, w, ht), c(KVT_FMT_GRAY8, w, ht);
    omnimask_result res;
    res.mask_a = a.img;
    res.mask_b = b.img;
    res.mask_c = c.img;
    const omnimask_params params = {0, 0};
    CHECK(omnimask_process(v, &frame.img, &params, &res) == 0);
    const double ia = scenetest::subject_iou(a.img), ib = scenetest::subject_iou(b.img),
                 ic = scenetest::subject_iou(c.img);
    std::fprintf(stderr, "selector %d, %d x %d: overlap a %.3f, b %.3f, c %.3f\n", selector, w, ht, ia, ib,
                 ic);
#ifndef MULTITASK_TRAINED_DATA
    CHECK(ia > kMaskAIou);
    CHECK(ib > kMaskBIou);
    CHECK(ic > kMaskCIou);
#endif
    CHECK(res.scene_scores.empty() != t2);
  }
  // Where the masks sit: a bright ellipse at 640 x 480, every turn. Mask c
  // (decoder 1) meets the portrait mask's goals; a and b come through levels
  // upsampled with aligned corners and may stand a little off.
  for (int rotation : {0, 90, 180, 270}) {
    imgtest::OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 640, 480, 0, in_ellipse);
    imgtest::OwnedImage a(KVT_FMT_GRAY8, 640, 480), b(KVT_FMT_GRAY8, 640, 480), c(KVT_FMT_GRAY8, 640, 480);
    omnimask_result res;
    res.mask_a = a.img;
    res.mask_b = b.img;
    res.mask_c = c.img;
    const omnimask_params params = {rotation, 0};
    CHECK(omnimask_process(v, &frame.img, &params, &res) == 0);
    for (const auto& [name, m] :
         {std::make_pair('a', &a), std::make_pair('b', &b), std::make_pair('c', &c)}) {
      const double iou = scenetest::subject_iou(m->img, in_ellipse);
      const scenetest::placement p = scenetest::centroid_offset(m->img, in_ellipse);
      std::fprintf(stderr,
                   "selector %d, rotation %d, mask %c: overlap %.3f, centroid off by %+.2f%%, %+.2f%%\n",
                   selector, rotation, name, iou, 100.0 * p.dx, 100.0 * p.dy);
#ifndef MULTITASK_TRAINED_DATA
      const double limit = name == 'c' ? 0.015 : 0.025;
      CHECK(std::fabs(p.dx) <= limit && std::fabs(p.dy) <= limit);
      if (name == 'c') CHECK(iou >= 0.9);
#endif
    }
  }
#ifndef MULTITASK_TRAINED_DATA
  if (t2) {
    // A uniform frame of brightness 144: scene class 4, label 3, well ahead.
    imgtest::OwnedImage frame(KVT_FMT_BGR888, 256, 256, 0, 144);
    imgtest::OwnedImage a(KVT_FMT_GRAY8, 64, 64), b(KVT_FMT_GRAY8, 64, 64), c(KVT_FMT_GRAY8, 64, 64);
    omnimask_result res;
    res.mask_a = a.img;
    res.mask_b = b.img;
    res.mask_c = c.img;
    const omnimask_params params = {90, 0};
    CHECK(omnimask_process(v, &frame.img, &params, &res) == 0);
    CHECK(res.scene_scores.size() == 8);
    float sum = 0.0f;
    for (const auto& s : res.scene_scores) sum += s.second;
    CHECK(sum > 0.99f && sum < 1.01f);
    CHECK(res.scene_best.first == 3);
    CHECK(res.scene_best.second > 0.85f);
    // All bright: every mask all foreground.
    for (const imgtest::OwnedImage* m : {&a, &b, &c}) {
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) CHECK(m->img.plane[0][y * m->img.stride[0] + x] == 0);
      }
    }
  }
#endif
  CHECK(omnimask_uninit(v) == 0);
  return 0;
}

int falls_back_without_policy(int selector) {
  void* v = omnimask_init(selector, 4, 0);
  CHECK(v != nullptr);
  const omnimask_handle* h = static_cast<omnimask_handle*>(v);
  CHECK(!h->workspace.use_gpu && !h->gpu_requested);
  CHECK(h->net_name == portrait_model_name);
  CHECK(omnimask_gpu_unavailable());
  // The portrait network's own quality is its tests' business: it segments.
  CHECK(childtest::check_segments(v, 0.7) == 0);
  CHECK(omnimask_uninit(v) == 0);
  return 0;
}

class MultitaskApi : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!cltest::platform_present()) GTEST_SKIP() << "no OpenCL platform";
  }
};

TEST_F(MultitaskApi, Selector6RunsT2OnTheDevice) {
  EXPECT_EXIT(std::exit(segments_on_gpu(6)), ::testing::ExitedWithCode(0), "");
}

TEST_F(MultitaskApi, Selector9RunsT7OnTheDevice) {
  EXPECT_EXIT(std::exit(segments_on_gpu(9)), ::testing::ExitedWithCode(0), "");
}

TEST_F(MultitaskApi, WithoutThePolicyBothFallBackToThePortraitNetwork) {
  EXPECT_EXIT(std::exit(falls_back_without_policy(6)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(falls_back_without_policy(9)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
