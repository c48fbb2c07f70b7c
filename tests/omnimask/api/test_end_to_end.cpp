// libkvt_omnimask end to end through its exports, with the portrait network
// and its built-in brightness weights on the CPU backends: the mask of a
// bright subject on a dark background, for NV21 and BGR888 frames, every turn
// and several mask sizes; and the demo program on its rendered scene.
//
// The brightness weights mark foreground where the mean of R, G and B is
// above 128, averaged over 4 x 4 blocks on a grid of every fourth pixel of the
// 128 x 128 working image, each block centred on its grid pixel. So the
// mask's outline may lie a working pixel inside or outside the subject's:
// measured IoU is 0.94 to 0.98 for every case here. Above 0.75 means the
// subject is found where it is; a mask turned the wrong way by one step scores
// under 0.01.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "image_fixture.h"
#include "omnimask.h"
#include "scene_fixture.h"

using imgtest::OwnedImage;

namespace {

constexpr double kMinIou = 0.75;
// Trained weights built in: the frames still run, but the masks follow the
// model, not the brightness oracle.
#ifdef PORTRAIT_TRAINED_DATA
constexpr bool kBrightnessWeights = false;
#else
constexpr bool kBrightnessWeights = true;
#endif

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = omnimask_init(8, 4, 0);
    ASSERT_NE(handle_, nullptr) << "the portrait network and its CPU backends must be built";
  }
  void TearDown() override { omnimask_uninit(handle_); }
  void* handle_ = nullptr;
};

TEST_F(EndToEnd, MaskFollowsTheSubjectForEveryFormatTurnAndMaskSize) {
  struct Case {
    int format, w, h, pad;
    int rotation;
    int mask_w, mask_h, mask_pad;
  };
  std::vector<Case> cases;
  // Every turn of every frame, mask at the frame's size with padded rows.
  const int frames[][4] = {{KVT_FMT_NV21, 1280, 720, 0},
                           {KVT_FMT_NV21, 640, 480, 16},
                           {KVT_FMT_NV21, 128, 128, 0},
                           {KVT_FMT_BGR888, 640, 480, 0},
                           {KVT_FMT_BGR888, 333, 250, 5}};
  for (const auto& f : frames) {
    for (int rotation : {0, 90, 180, 270})
      cases.push_back({f[0], f[1], f[2], f[3], rotation, f[1], f[2], 24});
  }
  // Masks of other sizes than the frame.
  cases.push_back({KVT_FMT_NV21, 1280, 720, 0, 90, 320, 240, 0});
  cases.push_back({KVT_FMT_NV21, 1280, 720, 0, 0, 128, 128, 0});
  cases.push_back({KVT_FMT_BGR888, 333, 250, 5, 270, 1920, 1080, 0});
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.format) + " " + std::to_string(k.w) + "x" + std::to_string(k.h) + " rot " +
                 std::to_string(k.rotation) + " mask " + std::to_string(k.mask_w) + "x" +
                 std::to_string(k.mask_h));
    const OwnedImage frame = scenetest::render_frame(k.format, k.w, k.h, k.pad);
    OwnedImage mask(KVT_FMT_GRAY8, k.mask_w, k.mask_h, k.mask_pad, 7);
    omnimask_result res;
    res.scene_best = {5, 0.5f};
    res.mask_b = mask.img;
    const omnimask_params params = {k.rotation, 0};
    ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
    if (kBrightnessWeights) {
      EXPECT_GT(scenetest::subject_iou(mask.img), kMinIou);
    }
    EXPECT_TRUE(mask.padding_intact());
    EXPECT_TRUE(res.scene_scores.empty());
    EXPECT_EQ(res.scene_best, std::make_pair(5, 0.5f));
  }
}

// An off-centre bright ellipse, clear of the frame's edges.
bool in_ellipse(double u, double v) {
  const double a = (u - 0.42) / 0.2, b = (v - 0.56) / 0.26;
  return a * a + b * b <= 1.0;
}

// The mask sits on the figure at every turn: its centroid within 1.5% of the
// frame of the figure's in each axis and an IoU of 0.9. A mask shifted by a
// few working pixels (one working pixel is 5 x 3.75 frame pixels here) fails
// both, whichever way the turn moves the shift.
TEST_F(EndToEnd, MaskSitsOnTheFigureAtEveryTurn) {
  if (!kBrightnessWeights) GTEST_SKIP() << "trained model data embedded";
  const struct {
    const char* name;
    scenetest::figure_fn figure;
  } figures[] = {{"ellipse", in_ellipse}, {"head and shoulders", scenetest::in_subject}};
  for (const auto& f : figures) {
    const OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 640, 480, 0, f.figure);
    for (int rotation : {0, 90, 180, 270}) {
      SCOPED_TRACE(std::string(f.name) + " rot " + std::to_string(rotation));
      OwnedImage mask(KVT_FMT_GRAY8, 640, 480, 0, 7);
      omnimask_result res;
      res.mask_b = mask.img;
      const omnimask_params params = {rotation, 0};
      ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
      const double iou = scenetest::subject_iou(mask.img, f.figure);
      const scenetest::placement p = scenetest::centroid_offset(mask.img, f.figure);
      std::printf("%-18s rot %3d: IoU %.3f, centroid off by %+.2f%% across, %+.2f%% down\n", f.name, rotation,
                  iou, 100.0 * p.dx, 100.0 * p.dy);
      EXPECT_GE(iou, 0.9);
      EXPECT_LE(std::fabs(p.dx), 0.015);
      EXPECT_LE(std::fabs(p.dy), 0.015);
    }
  }
}

// The same frame twice gives the same bytes; a frame without any bright
// part gives no foreground, and with a threshold above the subject's size an
// all-background mask.
TEST_F(EndToEnd, RepeatableEmptyAndThresholded) {
  const OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 640, 480);
  OwnedImage first(KVT_FMT_GRAY8, 640, 480), second(KVT_FMT_GRAY8, 640, 480);
  omnimask_result res;
  const omnimask_params params = {0, 0};
  res.mask_b = first.img;
  ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
  res.mask_b = second.img;
  ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
  EXPECT_EQ(first.bytes, second.bytes);
  if (!kBrightnessWeights) return;

  OwnedImage dark(KVT_FMT_NV21, 640, 480, 0, 30);
  for (int r = 0; r < 240; ++r) memset(dark.row(1, r), 128, 640);
  OwnedImage mask(KVT_FMT_GRAY8, 640, 480, 0, 0);
  res.mask_b = mask.img;
  ASSERT_EQ(omnimask_process(handle_, &dark.img, &params, &res), 0);
  for (uint8_t v : mask.bytes) ASSERT_EQ(v, 255);

  const omnimask_params strict = {0, 128 * 128};
  res.mask_b = first.img;
  ASSERT_EQ(omnimask_process(handle_, &frame.img, &strict, &res), 0);
  for (uint8_t v : first.bytes) ASSERT_EQ(v, 255);
}

// ---- The demo program -------------------------------------------------------------

bool read_png(const std::string& path, int format, std::vector<uint8_t>* pixels, int* w, int* h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = static_cast<png_uint_32>(format);
  pixels->resize(PNG_IMAGE_SIZE(img));
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return png_image_finish_read(&img, nullptr, pixels->data(), 0, nullptr) != 0;
}

// The demo on its own 640x480 scene, as `make demo` runs it: its mask against
// the brightness the built-in weights encode (mean of R, G, B above 128).
TEST(Demo, RenderedSceneGivesTheBrightnessMask) {
  // A folder of its own, so that runs at the same time do not read each other's files.
  std::string pattern = ::testing::TempDir() + "omnimask_demo_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  struct removed_at_end {
    std::string path;
    ~removed_at_end() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } const dir_guard{pattern};
  const std::string& dir = dir_guard.path;
  const std::string prefix = dir + "/demo";
  for (const char* format : {"nv21", "bgr888"}) {
    SCOPED_TRACE(format);
    const std::string cmd = std::string(OMNIMASK_DEMO_PATH) + " --frames 2 --rotation 90 --format " + format +
                            " --prefix '" + prefix + "' > '" + dir + "/out.txt' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> scene, mask;
    int sw = 0, sh = 0, mw = 0, mh = 0;
    ASSERT_TRUE(read_png(prefix + "_scene.png", PNG_FORMAT_RGB, &scene, &sw, &sh));
    ASSERT_TRUE(read_png(prefix + "_mask.png", PNG_FORMAT_GRAY, &mask, &mw, &mh));
    ASSERT_EQ(sw, 640);
    ASSERT_EQ(sh, 480);
    ASSERT_EQ(mw, sw);
    ASSERT_EQ(mh, sh);
    int64_t both = 0, either = 0;
    for (int i = 0; i < sw * sh; ++i) {
      const bool bright = scene[3 * i] + scene[3 * i + 1] + scene[3 * i + 2] > 3 * 128;
      const bool fg = mask[i] == 0;
      both += bright && fg;
      either += bright || fg;
    }
    if (!kBrightnessWeights) continue;
    ASSERT_GT(either, 0);
    EXPECT_GT(static_cast<double>(both) / static_cast<double>(either), kMinIou);
  }
}

}  // namespace
