// The API with stand-in networks: start-up and shut-down of portrait
// handles, refused selectors and failed starts, argument and engine errors of
// a frame, and frames of every format, size and turn to masks of any size.
// Selectors 6 and 9 are never opened here: their fallback is process-wide
// (test_api_fallback.cpp).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_networks.h"
#include "image_fixture.h"
#include "log_capture.h"
#include "networks.h"
#include "omnimask.h"
#include "omnimask_log.h"
#include "scene_fixture.h"
#include "tolm/log.h"
#include "work_image.h"

using imgtest::OwnedImage;

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

omnimask_handle* as_handle(void* h) { return static_cast<omnimask_handle*>(h); }

TEST(ApiSmallExports, VersionAndLogLevel) {
  const omnimask_version_info v = omnimask_version();
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.patch, 17);
  EXPECT_EQ(v.reserved, 0);
  EXPECT_STREQ(v.version, "libkvt_omnimask 0.0.17_May 29 2019/11:50:16");
  EXPECT_STREQ(v.build_date, "May 29 2019/11:50:16");

  fakenet::Networks nets;
  void* h = omnimask_init(8, 4, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(as_handle(h)->log_level, 0);
  const int cases[][2] = {{4, 4}, {0, 0}, {3, 3}, {1, 1}, {5, 0}, {-1, 0}, {1000, 0}, {-2147483647 - 1, 0}};
  for (const auto& k : cases) {
    omnimask_setloglevel(2, h);
    omnimask_setloglevel(k[0], h);
    EXPECT_EQ(as_handle(h)->log_level, k[1]) << k[0];
  }
  omnimask_setloglevel(3, nullptr);
  EXPECT_EQ(omnimask_uninit(h), 0);
  EXPECT_EQ(omnimask_uninit(nullptr), 0);
}

// The spare log helper cuts a long message at its 4096-byte buffer.
TEST(ApiSmallExports, LogHelperCutsLongMessages) {
  testsupport::LogCapture log;
  const std::string long_text(5000, 'x');
  omnimask_log_print(ANDROID_LOG_WARN, "LOG_OMNIMASK", "%s%s", long_text.c_str(), "tail");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, long_text.substr(0, 4095));
  EXPECT_EQ(log.entries()[0].prio, ANDROID_LOG_WARN);
  EXPECT_EQ(log.entries()[0].tag, "LOG_OMNIMASK");
}

TEST(ApiStart, UnsupportedSelectorsGiveNullWithoutTheEngine) {
  fakenet::Networks nets;
  for (int selector : {7, 0, -1, 5, 10, 1 << 30}) {
    EXPECT_EQ(omnimask_init(selector, 4, 0), nullptr) << selector;
  }
  EXPECT_EQ(fakenet::state().init_calls, 0);
  EXPECT_FALSE(omnimask_gpu_unavailable());
}

TEST(ApiStart, PortraitHandleWithFourEngineThreadsWhateverTheCallerAsks) {
  fakenet::Networks nets;
  for (int nthread : {0, 1, 2, 4, 8, -5}) {
    SCOPED_TRACE(nthread);
    zest_set_log(ZEST_LOG_INFO, nullptr);
    testsupport::LogCapture log;
    void* h = omnimask_init(8, nthread, 77);
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(log.count("Enter nthread = " + std::to_string(nthread) + ", enable_hvx = 0, enable_gpu = 0"), 1)
        << log.dump();
    const omnimask_handle* p = as_handle(h);
    EXPECT_EQ(p->workspace.nthread, 4);
    EXPECT_EQ(p->work_w, 128);
    EXPECT_EQ(p->work_h, 128);
    EXPECT_EQ(p->scene_index, -1);
    EXPECT_EQ(p->mask_b_index, 0);
    EXPECT_EQ(p->mask_a_index, -1);
    EXPECT_EQ(p->mask_c_index, -1);
    EXPECT_FALSE(p->gpu_requested);
    EXPECT_STREQ(p->filter, "COPT|QOPT");
    EXPECT_EQ(p->net_name, portrait_model_name);
    EXPECT_STREQ(p->workspace.model_name, portrait_model_name);
    EXPECT_EQ(p->workspace.input_w, 128);
    EXPECT_EQ(p->workspace.input_h, 128);
    EXPECT_EQ(omnimask_uninit(h), 0);
  }
  EXPECT_EQ(fakenet::state().init_calls, 6);
  EXPECT_EQ(fakenet::state().uninit_calls, 6);
}

// A start whose engine or network cannot be set up gives NULL and leaves no
// thread behind.
TEST(ApiStart, FailedStartsGiveNull) {
  const int threads = thread_count();
  {
    fakenet::Networks nets;
    fakenet::state().init_result = ERR_CORE_PARAM;
    EXPECT_EQ(omnimask_init(8, 4, 0), nullptr);
    EXPECT_EQ(fakenet::state().init_calls, 1);
  }
  {
    fakenet::Networks nets;
    fakenet::state().fail_setup = true;
    EXPECT_EQ(omnimask_init(8, 4, 0), nullptr);
    EXPECT_EQ(fakenet::state().init_calls, 1);
  }
  {
    fakenet::Networks nets;
    omnimask_networks().portrait.filter = "NOPE";
    EXPECT_EQ(omnimask_init(8, 4, 0), nullptr);
    EXPECT_EQ(fakenet::state().init_calls, 0);
  }
  EXPECT_EQ(thread_count(), threads);
  EXPECT_FALSE(omnimask_gpu_unavailable());
}

// Handles opened and closed over and over, each running a frame: no thread
// and (under LeakSanitizer) no memory stays behind.
TEST(ApiStart, RepeatedOpenAndCloseLeavesNothing) {
  fakenet::Networks nets;
  OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 160, 120);
  OwnedImage mask(KVT_FMT_GRAY8, 160, 120);
  const omnimask_params params = {0, 0};
  const int threads = thread_count();
  for (int i = 0; i < 200; ++i) {
    void* h = omnimask_init(8, 4, 0);
    ASSERT_NE(h, nullptr);
    omnimask_result res;
    res.mask_b = mask.img;
    ASSERT_EQ(omnimask_process(h, &frame.img, &params, &res), 0);
    ASSERT_EQ(omnimask_uninit(h), 0);
  }
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(fakenet::state().run_calls, 200);
}

// ---- Frames ------------------------------------------------------------------------------

class ApiFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = omnimask_init(8, 4, 0);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { omnimask_uninit(handle_); }
  fakenet::Networks nets_;
  void* handle_ = nullptr;
};

// A result record whose every field holds a recognisable value.
void mark(omnimask_result* r) {
  r->scene_scores.assign(1, {42, 4.2f});
  r->aux_scores.assign(2, {43, 4.3f});
  r->aux_best = {44, 4.4f};
  r->scene_best = {45, 4.5f};
}

TEST_F(ApiFrames, RefusedCallsLeaveTheResultUntouched) {
  OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 64, 48, 3);
  OwnedImage mask(KVT_FMT_GRAY8, 64, 48, 0, 9);
  const omnimask_params params = {90, 10};
  omnimask_result res;
  mark(&res);
  res.mask_b = mask.img;
  EXPECT_EQ(omnimask_process(nullptr, &frame.img, &params, &res), -3);

  struct Case {
    const char* what;
    void (*edit)(kvtImage* frame, omnimask_result* out);
  };
  const Case cases[] = {
      {"RGB888 frame", [](kvtImage* f, omnimask_result*) { f->format = KVT_FMT_RGB888; }},
      {"format 2 frame", [](kvtImage* f, omnimask_result*) { f->format = 2; }},
      {"GRAY8 frame", [](kvtImage* f, omnimask_result*) { f->format = KVT_FMT_GRAY8; }},
      {"width 0", [](kvtImage* f, omnimask_result*) { f->width = 0; }},
      {"height -48", [](kvtImage* f, omnimask_result*) { f->height = -48; }},
      {"NULL luma", [](kvtImage* f, omnimask_result*) { f->plane[0] = nullptr; }},
      {"NULL chroma", [](kvtImage* f, omnimask_result*) { f->plane[1] = nullptr; }},
      {"short luma stride", [](kvtImage* f, omnimask_result*) { f->stride[0] = 63; }},
      {"short chroma stride", [](kvtImage* f, omnimask_result*) { f->stride[1] = 10; }},
      {"GRAY8 mask with stride 0",
       [](kvtImage*, omnimask_result* o) {
         o->mask_a = o->mask_b;
         o->mask_a.stride[0] = 0;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvtImage f = frame.img;
    k.edit(&f, &res);
    EXPECT_EQ(omnimask_process(handle_, &f, &params, &res), -1);
    res.mask_a = kvtImage{};
  }
  EXPECT_EQ(omnimask_process(handle_, nullptr, &params, &res), -1);
  EXPECT_EQ(omnimask_process(handle_, &frame.img, nullptr, &res), -1);
  EXPECT_EQ(omnimask_process(handle_, &frame.img, &params, nullptr), -1);
  EXPECT_EQ(fakenet::state().run_calls, 0);
  EXPECT_EQ(res.scene_scores.size(), 1u);
  EXPECT_EQ(res.aux_scores.size(), 2u);
  EXPECT_EQ(res.aux_best, std::make_pair(44, 4.4f));
  EXPECT_EQ(res.scene_best, std::make_pair(45, 4.5f));
  for (uint8_t v : mask.bytes) ASSERT_EQ(v, 9);
}

TEST_F(ApiFrames, AnEngineFailureGivesAllBackgroundMasksAndTheNextFrameRecovers) {
  OwnedImage frame = scenetest::render_frame(KVT_FMT_BGR888, 200, 150);
  OwnedImage mask_b(KVT_FMT_GRAY8, 200, 150, 5, 0);
  OwnedImage mask_c(KVT_FMT_GRAY8, 50, 40, 3, 0);
  OwnedImage mask_a(KVT_FMT_RGB888, 10, 10, 0, 0);
  const omnimask_params params = {0, 0};
  omnimask_result res;
  mark(&res);
  res.mask_a = mask_a.img;
  res.mask_b = mask_b.img;
  res.mask_c = mask_c.img;
  fakenet::state().fail_run = true;
  EXPECT_EQ(omnimask_process(handle_, &frame.img, &params, &res), -2);
  for (const OwnedImage* m : {&mask_b, &mask_c}) {
    for (int r = 0; r < m->img.height; ++r) {
      for (int c = 0; c < m->img.width; ++c) ASSERT_EQ(m->px(r, c)[0], 255);
    }
    EXPECT_TRUE(m->padding_intact());
  }
  // Like an unconfigured mask: width bytes of each row, whatever the format.
  const std::vector<uint8_t> background =
      imgtest::with_background_rows(std::vector<uint8_t>(300, 0), mask_a.img);
  EXPECT_EQ(mask_a.bytes, background);
  EXPECT_TRUE(res.scene_scores.empty());
  EXPECT_TRUE(res.aux_scores.empty());
  EXPECT_EQ(res.aux_best, std::make_pair(0, 0.0f));

  fakenet::state().fail_run = false;
  EXPECT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
  EXPECT_GT(scenetest::subject_iou(mask_b.img), 0.9);
}

// The luminance network's mask follows the subject whatever the frame's
// format, size, padding and turn, and the mask's size. Bound: the mask is
// made at 128 x 128 and scaled back, so only a band about one working pixel
// wide along the outline may disagree; for this subject that is under 10% of
// the union.
TEST_F(ApiFrames, MasksFollowTheSubjectForEveryFormatSizeAndTurn) {
  struct Frame {
    int format, w, h, pad;
  };
  const Frame frames[] = {{KVT_FMT_NV21, 128, 128, 0},   {KVT_FMT_NV21, 1280, 720, 0},
                          {KVT_FMT_NV21, 640, 480, 32},  {KVT_FMT_NV21, 97, 61, 1},
                          {KVT_FMT_BGR888, 128, 128, 5}, {KVT_FMT_BGR888, 640, 480, 0},
                          {KVT_FMT_BGR888, 301, 199, 7}};
  for (const Frame& fr : frames) {
    OwnedImage frame = scenetest::render_frame(fr.format, fr.w, fr.h, fr.pad);
    for (int rotation : {0, 90, 180, 270, 45}) {
      const int sizes[][3] = {{fr.w, fr.h, 0}, {fr.w, fr.h, 16}, {128, 128, 0}, {320, 240, 3}};
      for (const auto& ms : sizes) {
        SCOPED_TRACE(std::to_string(fr.format) + " " + std::to_string(fr.w) + "x" + std::to_string(fr.h) +
                     " rot " + std::to_string(rotation) + " mask " + std::to_string(ms[0]) + "x" +
                     std::to_string(ms[1]) + " pad " + std::to_string(ms[2]));
        OwnedImage mask(KVT_FMT_GRAY8, ms[0], ms[1], ms[2], 7);
        const omnimask_params params = {rotation, 0};
        omnimask_result res;
        mark(&res);
        res.mask_b = mask.img;
        ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
        EXPECT_GT(scenetest::subject_iou(mask.img), 0.9);
        EXPECT_TRUE(mask.padding_intact());
        EXPECT_TRUE(res.scene_scores.empty());
        EXPECT_TRUE(res.aux_scores.empty());
        EXPECT_EQ(res.aux_best, std::make_pair(0, 0.0f));
        EXPECT_EQ(res.scene_best, std::make_pair(45, 4.5f));
      }
    }
  }
}

// Masks a and c have no output in the portrait network: a record with a
// plane is set to 255 over width bytes of each row at its stride, whatever
// its format.
TEST_F(ApiFrames, MasksWithoutAnOutputBecomeBackground) {
  OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 640, 480);
  OwnedImage mask_a(KVT_FMT_GRAY8, 640, 480, 24, 0);
  OwnedImage mask_c(KVT_FMT_RGB888, 640, 480, 0, 0);
  const std::vector<uint8_t> mask_c_before = mask_c.bytes;
  const omnimask_params params = {0, 0};
  omnimask_result res;
  res.mask_a = mask_a.img;
  res.mask_c = mask_c.img;
  ASSERT_EQ(omnimask_process(handle_, &frame.img, &params, &res), 0);
  for (int r = 0; r < 480; ++r) {
    for (int c = 0; c < 640; ++c) ASSERT_EQ(mask_a.px(r, c)[0], 255);
  }
  EXPECT_TRUE(mask_a.padding_intact());
  EXPECT_EQ(mask_c.bytes, imgtest::with_background_rows(mask_c_before, mask_c.img));
}

// A flat frame: luma (NV21, neutral chroma) or every channel (BGR888) at `level`.
OwnedImage flat_frame(int format, int w, int h, uint8_t level) {
  OwnedImage f(format, w, h, 0, level);
  if (format == KVT_FMT_NV21) {
    for (int r = 0; r < imgtest::plane_rows(format, 1, h); ++r) {
      memset(f.row(1, r), 128, static_cast<size_t>(imgtest::row_bytes(format, 1, w)));
    }
  }
  return f;
}

bool all_bytes(const OwnedImage& m, uint8_t v) {
  for (int r = 0; r < m.img.height; ++r) {
    for (int c = 0; c < m.img.width; ++c) {
      if (m.px(r, c)[0] != v) return false;
    }
  }
  return m.padding_intact();
}

// The image library scales no frame wider or taller than 32,768 pixels. Such
// a frame, after a bright one, must not give the bright frame's mask: it
// fails as the engine does, with background masks; at the bound it is
// segmented as any other.
TEST_F(ApiFrames, AFrameTheImageLibraryCannotScaleFailsWithBackgroundMasks) {
  OwnedImage bright = flat_frame(KVT_FMT_NV21, 640, 480, 230);
  OwnedImage mask_b(KVT_FMT_GRAY8, 64, 16, 3);
  OwnedImage mask_a(KVT_FMT_GRAY8, 32, 8, 1);
  struct Case {
    int format, w, h, rotation;
    uint8_t level;
    int want_rc;
    uint8_t want_mask;
  };
  const Case cases[] = {
      {KVT_FMT_NV21, 32768, 2, 0, 20, 0, 255},    {KVT_FMT_NV21, 32768, 2, 90, 230, 0, 0},
      {KVT_FMT_NV21, 2, 32768, 270, 20, 0, 255},  {KVT_FMT_NV21, 32769, 2, 0, 20, -2, 255},
      {KVT_FMT_NV21, 2, 32769, 90, 20, -2, 255},  {KVT_FMT_NV21, 40001, 3, 180, 230, -2, 255},
      {KVT_FMT_BGR888, 32768, 2, 0, 20, 0, 255},  {KVT_FMT_BGR888, 2, 32768, 180, 230, 0, 0},
      {KVT_FMT_BGR888, 32769, 2, 0, 20, -2, 255}, {KVT_FMT_BGR888, 2, 32769, 270, 230, -2, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.format) + " " + std::to_string(k.w) + "x" + std::to_string(k.h) + " rot " +
                 std::to_string(k.rotation) + " level " + std::to_string(k.level));
    omnimask_result res;
    res.mask_a = mask_a.img;
    res.mask_b = mask_b.img;
    const omnimask_params params = {k.rotation, 0};
    ASSERT_EQ(omnimask_process(handle_, &bright.img, &params, &res), 0);
    ASSERT_TRUE(all_bytes(mask_b, 0));
    mark(&res);
    OwnedImage frame = flat_frame(k.format, k.w, k.h, k.level);
    EXPECT_EQ(omnimask_process(handle_, &frame.img, &params, &res), k.want_rc);
    EXPECT_TRUE(all_bytes(mask_b, k.want_mask));
    EXPECT_TRUE(all_bytes(mask_a, 255));
    EXPECT_TRUE(res.scene_scores.empty());
  }
}

// The mask's hand-over to the caller goes through the image library too: a
// refused scaling fails the frame with background masks.
TEST_F(ApiFrames, ARefusedMaskScalingFailsWithBackgroundMasks) {
  struct RefuseGray {
    static int resize(const kvtImage* s, kvtImage* d, int mode) {
      return d->format == KVT_FMT_GRAY8 ? -1 : kvtResize(s, d, mode);
    }
  };
  const image_layer_ops refuse_gray = {kvtColorNV21toRGB888u8, kvtColorNV21toBGR888u8, kvtColorRGB888toNV21u8,
                                       kvtColorBGR888toNV21u8, RefuseGray::resize};
  OwnedImage bright = flat_frame(KVT_FMT_BGR888, 320, 240, 230);
  const omnimask_params params = {0, 0};
  for (int side : {128, 200}) {
    SCOPED_TRACE("mask b " + std::to_string(side));
    OwnedImage mask_b(KVT_FMT_GRAY8, side, side, 2, 7);
    OwnedImage mask_c(KVT_FMT_GRAY8, 10, 10, 0, 7);
    omnimask_result res;
    res.mask_b = mask_b.img;
    res.mask_c = mask_c.img;
    const image_layer_ops* previous = set_image_layer_ops(&refuse_gray);
    const int rc = omnimask_process(handle_, &bright.img, &params, &res);
    set_image_layer_ops(previous);
    // The working size needs no scaling: the mask arrives.
    EXPECT_EQ(rc, side == 128 ? 0 : -2);
    EXPECT_TRUE(all_bytes(mask_b, side == 128 ? 0 : 255));
    EXPECT_TRUE(all_bytes(mask_c, 255));
  }
}

TEST_F(ApiFrames, SmallForegroundBecomesBackgroundAndIsLoggedAtLevelThree) {
  OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 128, 128);
  OwnedImage mask(KVT_FMT_GRAY8, 128, 128);
  omnimask_result res;
  res.mask_b = mask.img;
  const omnimask_params keep = {0, 0};
  ASSERT_EQ(omnimask_process(handle_, &frame.img, &keep, &res), 0);
  int64_t fg = 0;
  for (uint8_t v : mask.bytes) fg += v == 0;
  ASSERT_GT(fg, 1000);

  for (int level : {0, 3}) {
    omnimask_setloglevel(level, handle_);
    testsupport::LogCapture log;
    const omnimask_params at = {0, static_cast<int32_t>(fg)};
    ASSERT_EQ(omnimask_process(handle_, &frame.img, &at, &res), 0);
    int64_t now = 0;
    for (uint8_t v : mask.bytes) now += v == 0;
    EXPECT_EQ(now, fg);
    const omnimask_params above = {0, static_cast<int32_t>(fg + 1)};
    ASSERT_EQ(omnimask_process(handle_, &frame.img, &above, &res), 0);
    for (uint8_t v : mask.bytes) ASSERT_EQ(v, 255);
    EXPECT_EQ(log.count("warning fg is too small sum = " + std::to_string(fg), ANDROID_LOG_INFO),
              level >= 3 ? 1 : 0)
        << log.dump();
  }
}

// ---- Randomised records ------------------------------------------------------------------

// What the API must answer for a record, decided independently of it.
bool plane_fits(const uint8_t* plane, int64_t stride, int64_t row, int64_t rows) {
  return plane && stride >= row && stride * rows <= INT32_MAX;
}

bool frame_valid(const kvtImage& f) {
  if (f.width < 1 || f.height < 1) return false;
  const int64_t w = f.width, h = f.height;
  if (f.format == KVT_FMT_BGR888) return plane_fits(f.plane[0], f.stride[0], 3 * w, h);
  if (f.format != KVT_FMT_NV21) return false;
  return plane_fits(f.plane[0], f.stride[0], w, h) &&
         plane_fits(f.plane[1], f.stride[1], 2 * ((w + 1) / 2), (h + 1) / 2);
}

bool mask_valid(const kvtImage& m) {
  if (m.format != KVT_FMT_GRAY8 || !m.plane[0]) return true;
  return m.width >= 1 && m.height >= 1 && plane_fits(m.plane[0], m.stride[0], m.width, m.height);
}

// Thousands of records mixing formats, sizes, strides, missing planes, turns
// and thresholds: every answer is the documented one, a refused call writes
// nothing, and (under AddressSanitizer) no call reads or writes outside what
// the record describes. Buffers are exactly as large as their record claims.
TEST_F(ApiFrames, RandomisedRecordsGetTheDocumentedAnswer) {
  uint32_t seed = 2024;
  auto pick = [&seed](int n) {
    return static_cast<int>(imgtest::next_random(&seed) % static_cast<uint32_t>(n));
  };
  const int formats[] = {KVT_FMT_NV21,
                         KVT_FMT_BGR888,
                         KVT_FMT_NV21,
                         KVT_FMT_BGR888,
                         KVT_FMT_RGB888,
                         KVT_FMT_GRAY8,
                         17,
                         7,
                         0,
                         -1};
  const int dims[] = {-7, 0, 1, 2, 3, 5, 16, 64, 127, 128, 129, 200, 1 << 20, 2147483647, -2147483647 - 1};
  int answered[3] = {0, 0, 0};
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE(iter);
    kvtImage f{};
    f.format = formats[pick(10)];
    f.width = pick(4) ? 1 + pick(200) : dims[pick(15)];
    f.height = pick(4) ? 1 + pick(200) : dims[pick(15)];
    const int64_t w = f.width > 0 ? f.width : 1, h = f.height > 0 ? f.height : 1;
    const bool nv = f.format == KVT_FMT_NV21 || f.format == 17;
    const int64_t row0 = f.format == KVT_FMT_BGR888 || f.format == KVT_FMT_RGB888 ? 3 * w : w;
    const int64_t row1 = 2 * ((w + 1) / 2);
    auto stride_for = [&](int64_t row) -> int32_t {
      switch (pick(8)) {
        case 0:
          return static_cast<int32_t>(row - 1);
        case 1:
          return 0;
        case 2:
          return -static_cast<int32_t>(row > INT32_MAX ? 1 : row);
        case 3:
          return static_cast<int32_t>(std::min<int64_t>(row + pick(64), INT32_MAX));
        default:
          return static_cast<int32_t>(std::min<int64_t>(row, INT32_MAX));
      }
    };
    f.stride[0] = stride_for(row0);
    f.stride[1] = nv ? stride_for(row1) : pick(2) ? 0 : 99;
    // Planes exactly as large as the record says. A record claiming more than
    // the image library can address gets a small buffer that a wrongly
    // accepted record would overrun; one claiming a size in between gets no
    // plane at all (the test does not allocate gigabytes).
    std::vector<uint8_t> p0, p1;
    auto plane_for = [&](std::vector<uint8_t>* buf, int64_t claim, uint8_t fill) -> uint8_t* {
      if (claim > INT32_MAX) {
        buf->assign(16, fill);
      } else if (claim > (4 << 20)) {
        return nullptr;
      } else {
        buf->assign(static_cast<size_t>(claim), fill);
      }
      return buf->data();
    };
    const int64_t claim0 = int64_t{f.stride[0] > 0 ? f.stride[0] : 1} * h;
    const int64_t claim1 = int64_t{f.stride[1] > 0 ? f.stride[1] : 1} * ((h + 1) / 2);
    f.plane[0] = pick(12) ? plane_for(&p0, claim0, 90) : nullptr;
    f.plane[1] = nv && pick(12) ? plane_for(&p1, claim1, 128) : nullptr;

    kvtImage masks[3]{};
    std::vector<uint8_t> mask_bytes[3];
    for (int m = 0; m < 3; ++m) {
      kvtImage& k = masks[m];
      k.format = pick(5) ? KVT_FMT_GRAY8 : KVT_FMT_RGB888;
      k.width = pick(8) ? 1 + pick(300) : dims[pick(15)];
      k.height = pick(8) ? 1 + pick(300) : dims[pick(15)];
      const int64_t mrow =
          k.format == KVT_FMT_RGB888 ? 3 * int64_t{std::max(k.width, 1)} : std::max(k.width, 1);
      k.stride[0] =
          pick(10) ? static_cast<int32_t>(std::min<int64_t>(mrow + pick(3), INT32_MAX)) : stride_for(mrow);
      const int64_t mclaim = int64_t{k.stride[0] > 0 ? k.stride[0] : 1} * std::max(k.height, 1);
      k.plane[0] = pick(10) ? plane_for(&mask_bytes[m], mclaim, 33) : nullptr;
    }
    const omnimask_params params = {pick(5) * 90 - pick(2) * 45, pick(3) ? 0 : pick(20000) - 1000};
    omnimask_result res;
    mark(&res);
    res.mask_a = masks[0];
    res.mask_b = masks[1];
    res.mask_c = masks[2];
    const int null_arg = pick(40);
    const kvtImage* in = null_arg == 0 ? nullptr : &f;
    const omnimask_params* pp = null_arg == 1 ? nullptr : &params;
    omnimask_result* out = null_arg == 2 ? nullptr : &res;

    const bool valid = in && pp && out && frame_valid(f) && mask_valid(masks[0]) && mask_valid(masks[1]) &&
                       mask_valid(masks[2]);
    // The image library scales nothing wider or taller than 32,768 pixels.
    const bool scalable = f.width <= 32768 && f.height <= 32768;
    const int want_rc = !valid ? -1 : scalable ? 0 : -2;
    const std::vector<uint8_t> before[3] = {mask_bytes[0], mask_bytes[1], mask_bytes[2]};
    const int rc = omnimask_process(handle_, in, pp, out);
    ASSERT_EQ(rc, want_rc) << "format " << f.format << " " << f.width << "x" << f.height << " strides "
                           << f.stride[0] << "/" << f.stride[1];
    ++answered[rc == 0 ? 0 : rc == -1 ? 1 : 2];
    if (!valid) {
      for (int m = 0; m < 3; ++m) ASSERT_EQ(mask_bytes[m], before[m]);
      ASSERT_EQ(res.aux_best, std::make_pair(44, 4.4f));
      ASSERT_EQ(res.scene_scores.size(), 1u);
    } else {
      // Masks a and c have no output (and on a failure, none has): whatever
      // their format, a plane that holds its rows gets width bytes of 255 in
      // each; others are untouched.
      for (int m : {0, 2, 1}) {
        if (m == 1 && rc == 0) continue;
        const kvtImage& k = masks[m];
        const bool rows =
            k.width >= 1 && k.height >= 1 && plane_fits(k.plane[0], k.stride[0], k.width, k.height);
        ASSERT_EQ(mask_bytes[m], rows ? imgtest::with_background_rows(before[m], k) : before[m]) << m;
      }
      ASSERT_EQ(res.aux_best, std::make_pair(0, 0.0f));
    }
  }
  // The answers occur often enough to mean something.
  EXPECT_GT(answered[0], 200);
  EXPECT_GT(answered[1], 1000);
  EXPECT_GE(answered[2], 1);
}

}  // namespace
