// Mask post-processing: class argmax, binarise and invert, the small-
// foreground check with its warning, the turn back and the hand-over into the
// caller's record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "log_capture.h"
#include "mask_post.h"
#include "omnimask.h"
#include "omnimask_handle.h"
#include "tolm/log.h"
#include "vtensor.h"

using imgtest::OwnedImage;

namespace {

// The label tables map a winning channel to a byte: channel 0 gives 255, the background, and
// channel 1 gives 0, the foreground. Each head pairs a table and its length with two flags, and
// the GPU-bytes test reads one of those flags through head->binarise.
const uint8_t kThreeClass[] = {255, 0, 0};
const uint8_t kTwoClass[] = {255, 0};
const mask_head kHeadB = {kThreeClass, 3, false, true};
const mask_head kHeadA = {kTwoClass, 2, true, false};

TEST(MaskKernels, ArgmaxThroughTheLabelTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> scores;  // one pixel
    int c;
    const uint8_t* labels;
    int nlabels;
    uint8_t want;
  };
  const uint8_t four[] = {10, 20, 30, 40};
  // The expected bytes show how a channel wins. It must beat a floor that lies between -2e6 and
  // -5e5, and it must beat the best so far strictly. If nothing wins, channel 0 is kept. So NaN
  // never wins, ties keep the earlier channel, and only the first nlabels channels count: with
  // {1,0,9,9} and two labels, channel 0 still gives 255.
  const Case cases[] = {
      {"ch1 above ch0", {0.2f, 0.7f}, 2, kThreeClass, 3, 0},
      {"ch0 above ch1", {0.7f, 0.2f}, 2, kThreeClass, 3, 255},
      {"tie keeps channel 0", {0.5f, 0.5f}, 2, kThreeClass, 3, 255},
      {"one channel", {9.0f}, 1, kThreeClass, 3, 255},
      {"below the floor", {-2e6f, -3e6f}, 2, kThreeClass, 3, 255},
      {"ch1 above the floor only", {-2e6f, -5e5f}, 2, kThreeClass, 3, 0},
      {"NaN in ch0", {nan, 1.0f}, 2, kThreeClass, 3, 0},
      {"NaN in ch1", {1.0f, nan}, 2, kThreeClass, 3, 255},
      {"three channels, middle", {1.0f, 3.0f, 2.0f}, 3, four, 4, 20},
      {"three channels, last", {1.0f, 3.0f, 4.0f}, 3, four, 4, 30},
      {"first of equal maxima", {1.0f, 4.0f, 4.0f}, 3, four, 4, 20},
      {"channels beyond the table ignored", {1.0f, 0.0f, 9.0f, 9.0f}, 4, kTwoClass, 2, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The same pixel three times, to catch a wrong pixel step.
    std::vector<float> scores;
    for (int i = 0; i < 3; ++i) scores.insert(scores.end(), k.scores.begin(), k.scores.end());
    // Each output is set to 1 first, a value no label table holds, so a pixel the kernel skips
    // shows up as a failure.
    uint8_t out[3] = {1, 1, 1};
    mask_argmax_labels(scores.data(), 3, k.c, k.labels, k.nlabels, out);
    for (uint8_t v : out) EXPECT_EQ(v, k.want);
  }
}

TEST(MaskKernels, BinariseInvertAndCount) {
  // Binarising maps every nonzero byte to 255 and keeps 0. Inverting gives 255 - v. The count then
  // returns 3, the zeros at positions 0, 4 and 6, which shows that foreground is counted as the 0
  // bytes.
  uint8_t b[] = {0, 1, 200, 255, 0, 7, 0, 128, 3};
  mask_binarise(b, 9);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 9), (std::vector<uint8_t>{0, 255, 255, 255, 0, 255, 0, 255, 255}));
  uint8_t v[] = {0, 100, 255, 1, 254};
  mask_invert(v, 5);
  EXPECT_EQ(std::vector<uint8_t>(v, v + 5), (std::vector<uint8_t>{255, 155, 0, 254, 1}));
  EXPECT_EQ(mask_count_foreground(b, 9), 3);
}

// A handle of an n x n working size with its mask images, and no engine.
struct Fixture {
  omnimask_handle handle;
  // Only the working size and the mask buffers are set up, which is all the post-processing reads.
  // No engine is built.
  explicit Fixture(int n) {
    handle.work_w = handle.work_h = n;
    EXPECT_TRUE(handle.buffers.allocate(n, n));
  }
};

// Two-channel scores whose foreground (channel 1 wins) is `fg` (n x n, 1 = fg).
std::vector<float> scores_from(const std::vector<uint8_t>& fg) {
  // Each pixel puts its two channel scores next to each other. A foreground pixel scores -1 and
  // +1, so channel 1 wins and the mask byte is 0. A background pixel is the reverse and gives 255.
  std::vector<float> s;
  for (uint8_t f : fg) {
    s.push_back(f ? -1.0f : 1.0f);
    s.push_back(f ? 1.0f : -1.0f);
  }
  return s;
}

TEST(PostprocessMask, ForegroundThresholdBoundaryAndWarning) {
  const int n = 8;
  std::vector<uint8_t> fg(n * n, 0);
  // Indices 0, 3, ..., 27 make ten foreground pixels out of the 64.
  for (int i = 0; i < 10; ++i) fg[i * 3] = 1;  // 10 foreground pixels
  std::vector<float> scores = scores_from(fg);
  struct Case {
    int threshold;
    int level;
    bool replaced;
    bool warned;
  };
  // The cases show the rule. The whole mask turns to background when the foreground count (10) is
  // below the threshold: 10 keeps the mask, 11 and 65 replace it, and 0 or -5 never do. The
  // warning appears only on replacement and only at log level 3 or higher.
  const Case cases[] = {{10, 3, false, false}, {11, 3, true, true},  {11, 4, true, true},
                        {11, 2, true, false},  {11, 0, true, false}, {0, 4, false, false},
                        {-5, 4, false, false}, {65, 3, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE("threshold " + std::to_string(k.threshold) + " level " + std::to_string(k.level));
    Fixture f(n);
    f.handle.log_level = k.level;
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), 1, 2, n, n);
    // The image is pre-filled with 77, which matches neither 0 nor 255, so any pixel left
    // unwritten fails the check.
    OwnedImage mask(KVT_FMT_GRAY8, n, n, 0, 77);
    const omnimask_params params = {0, k.threshold};
    testsupport::LogCapture log;
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, k.threshold, false));
    for (int i = 0; i < n * n; ++i) {
      ASSERT_EQ(mask.bytes[i], k.replaced ? 255 : (fg[i] ? 0 : 255)) << i;
    }
    // The expected text must match the library's log line character for character, with the count
    // and threshold filled in.
    const std::string line = "warning fg is too small sum = 10, thredth = " + std::to_string(k.threshold);
    EXPECT_EQ(log.count(line, ANDROID_LOG_INFO), k.warned ? 1 : 0) << log.dump();
    if (k.warned) {
      EXPECT_EQ(log.entries().back().tag, "LOG_OMNIMASK");
    }
  }
}

// The last argument true takes the byte path. The tensor holds one u8 channel cycling through 0,
// 100 and 255, and no argmax is run. The expected bytes depend only on the head's binarise flag:
// with it, nonzero gives 255; without it, the bytes are inverted.
TEST(PostprocessMask, GpuBytesBinarisedOrInverted) {
  const int n = 8;
  std::vector<uint8_t> net(n * n);
  for (int i = 0; i < n * n; ++i) net[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 100 : 255);
  for (const mask_head* head : {&kHeadB, &kHeadA}) {
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    std::vector<uint8_t> bytes = net;
    t.bind_u8(bytes.data(), 1, 1, n, n);
    OwnedImage mask(KVT_FMT_GRAY8, n, n);
    const omnimask_params params = {0, 0};
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &mask.img, *head, 0, true));
    for (int i = 0; i < n * n; ++i) {
      const uint8_t want = head->binarise ? (net[i] ? 255 : 0) : static_cast<uint8_t>(255 - net[i]);
      ASSERT_EQ(mask.bytes[i], want) << i;
    }
  }
}

// The mask must land at the record's own stride and size. Padding past each row's width must keep
// its fill, and a record that cannot be written still counts as success.
TEST(PostprocessMask, HandOverAtTheCallersStrideSizeAndFormat) {
  const int n = 16;
  // Foreground: the left half.
  std::vector<uint8_t> fg(n * n, 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n / 2; ++c) fg[r * n + c] = 1;
  }
  std::vector<float> scores = scores_from(fg);
  const omnimask_params params = {0, 0};

  {
    SCOPED_TRACE("working size, stride + 16");
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), 1, 2, n, n);
    OwnedImage mask(KVT_FMT_GRAY8, n, n, 16, 9);
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, 0, false));
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) ASSERT_EQ(mask.px(r, c)[0], c < n / 2 ? 0 : 255) << r << "," << c;
    }
    EXPECT_TRUE(mask.padding_intact());
  }
  {
    SCOPED_TRACE("1920 x 1080, scaled");
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), 1, 2, n, n);
    // Scaling 16 columns up to 1920 makes each source column 120 wide, so the edge sits at 960.
    // Columns within 80 of it are left unchecked, because interpolation may blur them.
    OwnedImage mask(KVT_FMT_GRAY8, 1920, 1080, 8, 9);
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, 0, false));
    for (int r = 0; r < 1080; r += 7) {
      for (int c = 0; c < 1920; c += 5) {
        if (c < 880) {
          ASSERT_EQ(mask.px(r, c)[0], 0) << r << "," << c;
        }
        if (c >= 1040) {
          ASSERT_EQ(mask.px(r, c)[0], 255) << r << "," << c;
        }
      }
    }
    EXPECT_TRUE(mask.padding_intact());
  }
  {
    SCOPED_TRACE("RGB888 and NULL-plane records untouched");
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), 1, 2, n, n);
    OwnedImage rgb(KVT_FMT_RGB888, n, n, 0, 42);
    const std::vector<uint8_t> before = rgb.bytes;
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &rgb.img, kHeadB, 0, false));
    EXPECT_EQ(rgb.bytes, before);
    // Value-initialising leaves plane[0] null. The call must still return true without writing
    // anything.
    kvtImage none{};
    none.format = KVT_FMT_GRAY8;
    none.width = none.height = n;
    none.stride[0] = n;
    EXPECT_TRUE(postprocess_mask(&f.handle, &t, &params, &none, kHeadB, 0, false));
  }
}

// A blob at the top left of the network's view, for each turn of the frame,
// lands where the inverse turn puts it in the caller's mask.
TEST(PostprocessMask, TurnsBackByTheInverseOfTheFramesTurn) {
  const int n = 8;
  std::vector<uint8_t> fg(n * n, 0);
  fg[0] = fg[1] = fg[n] = 1;  // (0,0), (0,1), (1,0)
  std::vector<float> scores = scores_from(fg);
  struct Case {
    int rotation;
    int cells[3][2];  // where the three foreground pixels must land
  };
  // For 90 degrees a network pixel (r, c) lands at (7 - c, r): (0,1) goes to (6,0). For 270 it
  // lands at (c, 7 - r). A 45-degree turn leaves the mask as it is, the same as 0.
  const Case cases[] = {
      {0, {{0, 0}, {0, 1}, {1, 0}}},
      {45, {{0, 0}, {0, 1}, {1, 0}}},
      // Frame turned clockwise on the way in: undo counter-clockwise; the
      // network's top left is the frame's bottom left.
      {90, {{7, 0}, {6, 0}, {7, 1}}},
      {270, {{0, 7}, {1, 7}, {0, 6}}},
      {180, {{7, 0}, {7, 1}, {6, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("rotation " + std::to_string(k.rotation));
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), 1, 2, n, n);
    OwnedImage mask(KVT_FMT_GRAY8, n, n);
    const omnimask_params params = {k.rotation, 0};
    ASSERT_TRUE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, 0, false));
    int zeros = 0;
    for (uint8_t v : mask.bytes) zeros += v == 0;
    // Exactly three zeros means the blob was moved, not copied or spread.
    EXPECT_EQ(zeros, 3);
    for (const auto& cell : k.cells) EXPECT_EQ(mask.px(cell[0], cell[1])[0], 0) << cell[0] << "," << cell[1];
  }
}

TEST(PostprocessMask, ATensorOfAnotherSizeWritesNothing) {
  const int n = 8;
  std::vector<float> scores(2 * 16 * 16, 1.0f);
  struct Case {
    int nn, c, h, w;
  };
  // Each shape fails to match the 8 x 8 working size: too large, too wide, no channels, no batch,
  // or negative sizes. The check must reject it before any byte is written, on both the float and
  // the byte path.
  const Case cases[] = {{1, 2, 16, 16}, {1, 2, 8, 16}, {1, 0, 8, 8}, {0, 2, 8, 8}, {1, 2, -8, -8}};
  for (const Case& k : cases) {
    Fixture f(n);
    _vtensor_ t(&f.handle.workspace);
    t.bind_f32(scores.data(), k.nn, k.c, k.h, k.w);
    OwnedImage mask(KVT_FMT_GRAY8, n, n, 0, 42);
    const omnimask_params params = {0, 0};
    EXPECT_FALSE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, 0, false));
    EXPECT_FALSE(postprocess_mask(&f.handle, &t, &params, &mask.img, kHeadB, 0, true));
    for (uint8_t v : mask.bytes) ASSERT_EQ(v, 42);
  }
  Fixture f(n);
  const omnimask_params params = {0, 0};
  OwnedImage mask(KVT_FMT_GRAY8, n, n, 0, 42);
  EXPECT_FALSE(postprocess_mask(&f.handle, nullptr, &params, &mask.img, kHeadB, 0, false));
}

TEST(MaskRecords, ClassifiedAndFilledAtTheirStride) {
  OwnedImage gray(KVT_FMT_GRAY8, 5, 3, 4, 7);
  // A gray record whose stride covers its width is classified as writable. Filling it sets each
  // visible byte to 255 and leaves the 4 padding bytes of each row alone.
  EXPECT_EQ(classify_mask_record(gray.img), mask_record_use::write);
  fill_mask_background(&gray.img);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) EXPECT_EQ(gray.px(r, c)[0], 255);
  }
  EXPECT_TRUE(gray.padding_intact());

  // Other formats are not written by a network's mask, but an unconfigured
  // mask fills them too: width bytes of each row, at their own stride.
  OwnedImage rgb(KVT_FMT_RGB888, 5, 3, 2, 7);
  EXPECT_EQ(classify_mask_record(rgb.img), mask_record_use::skip);
  const std::vector<uint8_t> before = rgb.bytes;
  fill_mask_background(&rgb.img);
  EXPECT_EQ(rgb.bytes, imgtest::with_background_rows(before, rgb.img));
  // One whose plane does not hold its rows is left alone.
  for (int stride : {4, 0, -15}) {
    kvtImage short_rows = rgb.img;
    short_rows.stride[0] = stride;
    const std::vector<uint8_t> kept = rgb.bytes;
    fill_mask_background(&short_rows);
    EXPECT_EQ(rgb.bytes, kept) << stride;
  }

  kvtImage k = gray.img;
  k.plane[0] = nullptr;
  EXPECT_EQ(classify_mask_record(k), mask_record_use::skip);
  // A null plane is classified as skip, and filling it must return without touching memory.
  fill_mask_background(&k);
  k = gray.img;
  k.stride[0] = 4;
  // A gray record with a stride below its width, or with zero height, is classified as invalid
  // rather than skipped.
  EXPECT_EQ(classify_mask_record(k), mask_record_use::invalid);
  k = gray.img;
  k.height = 0;
  EXPECT_EQ(classify_mask_record(k), mask_record_use::invalid);
}

}  // namespace
