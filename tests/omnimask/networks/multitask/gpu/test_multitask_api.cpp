// Selectors 6 and 9 through the segmentation API: with the development
// device policy on they run t2 and t7 on the OpenCL device (PoCL's CPU
// device here) and give masks a, b and c at the caller's size; with it off
// no GPU is found and they fall back to the portrait network. The fallback
// flag lives for the whole process, so every scenario runs in a child.
// A device run also leaves its masks and figures in the build tree
// (GPU_RUN_DIR) for a reader to look at.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// Figures of one mask: shares of its pixels that are 0, below `cut`
// (foreground) and strictly between 0 and 255, and the lowest and highest
// value at or above the cut (the background's levels).
struct mask_figures {
  double zero = 0, below_cut = 0, soft = 0;
  int background_low = 255, background_high = 0;
};

mask_figures figures_of(const imgtest::OwnedImage& m, int cut) {
  mask_figures f;
  int64_t zero = 0, below = 0, soft = 0;
  for (int y = 0; y < m.img.height; ++y) {
    for (int x = 0; x < m.img.width; ++x) {
      const int v = m.px(y, x)[0];
      zero += v == 0;
      below += v < cut;
      soft += v > 0 && v < 255;
      if (v >= cut) {
        f.background_low = std::min(f.background_low, v);
        f.background_high = std::max(f.background_high, v);
      }
    }
  }
  const double n = static_cast<double>(m.img.width) * m.img.height;
  f.zero = zero / n;
  f.below_cut = below / n;
  f.soft = soft / n;
  return f;
}

// Keeps what the device returned for the sample scene: the frame and masks
// a, b and c side by side in selector<N>.png, the figures in selector<N>.txt.
// Not a check: a failure to write is only reported.
void keep_device_run(int selector, const imgtest::OwnedImage& frame_nv21, const imgtest::OwnedImage* masks[3],
                     const omnimask_result& res) {
  const std::string dir = GPU_RUN_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int w = frame_nv21.img.width, h = frame_nv21.img.height;
  imgtest::OwnedImage rgb(KVT_FMT_RGB888, w, h);
  kvtColorNV21toRGB888u8(&frame_nv21.img, &rgb.img);
  std::vector<uint8_t> panel(static_cast<size_t>(4 * w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* row = &panel[(static_cast<size_t>(y) * 4 * w) * 3];
      std::memcpy(row + 3 * x, rgb.px(y, x), 3);
      for (int k = 0; k < 3; ++k) std::memset(row + 3 * ((k + 1) * w + x), masks[k]->px(y, x)[0], 3);
    }
  }
  const std::string stem = dir + "/selector" + std::to_string(selector);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(4 * w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&img, (stem + ".png").c_str(), 0, panel.data(), 0, nullptr)) {
    std::fprintf(stderr, "cannot write %s.png: %s\n", stem.c_str(), img.message);
  }
  FILE* f = std::fopen((stem + ".txt").c_str(), "w");
  if (!f) return;
  std::fprintf(f, "selector %d (%s) on the OpenCL device, sample scene %dx%d NV21, no turn\n", selector,
               selector == 6 ? "t2, half-precision weights, scene head" : "t7, single-precision weights", w,
               h);
  std::fprintf(f, "panels: frame | mask a | mask b | mask c (0 foreground, lighter background)\n");
  // Masks a and c keep the network's margin in their background (96 to
  // 255), mask b is 0 or 255 before scaling: each is cut halfway to its
  // weakest background.
  const char names[3] = {'a', 'b', 'c'};
  const int cuts[3] = {48, 128, 48};
  for (int k = 0; k < 3; ++k) {
    const mask_figures m = figures_of(*masks[k], cuts[k]);
    std::fprintf(f,
                 "mask %c: %.1f%% at 0, %.1f%% below %d (foreground), %.1f%% between 0 and 255, background "
                 "levels %d..%d, overlap of the 0 pixels with the figure %.3f\n",
                 names[k], 100.0 * m.zero, 100.0 * m.below_cut, cuts[k], 100.0 * m.soft, m.background_low,
                 m.background_high, scenetest::subject_iou(masks[k]->img));
  }
  if (res.scene_scores.empty()) {
    std::fprintf(f, "scene: none (this network has no scene head)\n");
  } else {
    std::fprintf(f, "scene scores (label p):");
    for (const auto& sc : res.scene_scores) std::fprintf(f, " %d %.3f", sc.first, sc.second);
    std::fprintf(f, "\nscene_best: label %d, p %.3f\n", res.scene_best.first, res.scene_best.second);
  }
  std::fclose(f);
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
    if (w == 320) {
      const imgtest::OwnedImage* masks[3] = {&a, &b, &c};
      keep_device_run(selector, frame, masks, res);
    }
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
