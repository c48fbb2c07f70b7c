// The frame pipeline's pieces without a network: quarter turns, the
// conversion dispatcher, the frame brought to the working size, the scene
// head and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame_pipeline.h"
#include "image_fixture.h"
#include "omnimask.h"
#include "omnimask_handle.h"
#include "work_image.h"

using imgtest::OwnedImage;

namespace {

// ---- Quarter turns ----------------------------------------------------------------

TEST(TurnSquare, MatchesTheFormulasAndTurnsBack) {
  const int n = 4;
  for (int bpp : {1, 3}) {
    std::vector<uint8_t> src(n * n * bpp);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        // Each byte is 16*r + c + 64*k, so row, column and channel can be read back from it: r and
        // c stay below 4, so 16*r + c is at most 63, and with k up to 2 the largest value is 63 +
        // 128 = 191, which still fits a byte.
        for (int k = 0; k < bpp; ++k) src[(r * n + c) * bpp + k] = static_cast<uint8_t>(16 * r + c + 64 * k);
      }
    }
    auto at = [&](const std::vector<uint8_t>& im, int r, int c, int k) { return im[(r * n + c) * bpp + k]; };
    // Only 90, 180 and 270 get a mapping below; 0, 45, -90 and 360 fall through with sr = r and sc
    // = c, so the test expects these to leave the image unchanged.
    for (int rotation : {0, 45, 90, 180, 270, -90, 360}) {
      SCOPED_TRACE("bpp " + std::to_string(bpp) + " rotation " + std::to_string(rotation));
      std::vector<uint8_t> dst(src.size(), 0);
      turn_square(src.data(), dst.data(), n, bpp, rotation);
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          int sr = r, sc = c;
          // For 90 the expectation is dst(r, c) = src(n-1-c, r); with n = 4, dst(0, 3) takes
          // src(0, 0), which is the corner check at the end.
          if (rotation == 90) {
            sr = n - 1 - c;
            sc = r;
          } else if (rotation == 270) {
            // For 270 the expectation is dst(r, c) = src(c, n-1-r); with n = 4, dst(3, 0) takes
            // src(0, 0).
            sr = c;
            sc = n - 1 - r;
          } else if (rotation == 180) {
            sr = n - 1 - r;
          }
          for (int k = 0; k < bpp; ++k) ASSERT_EQ(at(dst, r, c, k), at(src, sr, sc, k)) << r << "," << c;
        }
      }
      std::vector<uint8_t> back(src.size(), 0);
      // Turning the result by inverse_rotation must restore every byte for each listed value,
      // including those treated as no turn.
      turn_square(dst.data(), back.data(), n, bpp, inverse_rotation(rotation));
      EXPECT_EQ(back, src);
    }
  }
  // 90 is a clockwise quarter turn: the top-left corner goes to the top right.
  std::vector<uint8_t> corner(n * n, 0), turned(n * n, 0);
  // A single marked byte at (0, 0) shows the direction of the turn: index n-1 is row 0, column 3.
  corner[0] = 1;
  turn_square(corner.data(), turned.data(), n, 1, 90);
  EXPECT_EQ(turned[n - 1], 1);
}

// ---- Dispatcher --------------------------------------------------------------------

struct Call {
  // Name of the recorded function. mode is -1 for the four conversions, which take no mode.
  std::string fn;
  const kvtImage* src;
  const kvtImage* dst;
  int mode;
};
// A global pointer, because the plain function pointers in image_layer_ops cannot capture the
// fixture; SetUp points it at the fixture's vector.
std::vector<Call>* g_calls = nullptr;
int g_result = 0;  // what every recorded call answers

int rec_nv21_rgb(const kvtImage* s, kvtImage* d) {
  // The comma operator records the call first, then returns g_result.
  return g_calls->push_back({"nv21_to_rgb", s, d, -1}), g_result;
}
int rec_nv21_bgr(const kvtImage* s, kvtImage* d) {
  return g_calls->push_back({"nv21_to_bgr", s, d, -1}), g_result;
}
int rec_rgb_nv21(const kvtImage* s, kvtImage* d) {
  return g_calls->push_back({"rgb_to_nv21", s, d, -1}), g_result;
}
int rec_bgr_nv21(const kvtImage* s, kvtImage* d) {
  return g_calls->push_back({"bgr_to_nv21", s, d, -1}), g_result;
}
int rec_resize(const kvtImage* s, kvtImage* d, int mode) {
  return g_calls->push_back({"resize", s, d, mode}), g_result;
}
// Aggregate initialisation is positional, so this order decides which slot of image_layer_ops each
// recorder fills.
const image_layer_ops kRecorder = {rec_nv21_rgb, rec_nv21_bgr, rec_rgb_nv21, rec_bgr_nv21, rec_resize};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    // The table that was in place is kept so TearDown can put it back, and later tests reach the
    // real library again.
    previous_ = set_image_layer_ops(&kRecorder);
  }
  void TearDown() override {
    set_image_layer_ops(previous_);
    g_calls = nullptr;
    // Reset so a later test does not start with recorders that answer -1.
    g_result = 0;
  }
  std::vector<Call> calls_;
  const image_layer_ops* previous_ = nullptr;
};

// Returns dst only once dst is filled: a library call that fails, and a pair
// nothing serves, give NULL, so that no caller goes on with stale pixels.
TEST_F(Dispatcher, CallsTheImageLibraryByFormatPairAndSize) {
  struct Case {
    int src_fmt, dst_fmt;
    bool same_size;
    const char* want;  // library call, "copy", "swap" or "nothing"
  };
  // Same format at another size goes to resize. Same format at the same size is copied with no
  // library call. The four NV21 pairs always go to their conversion, whatever the size. RGB888 and
  // BGR888 at the same size are swapped by hand.
  const Case cases[] = {
      {KVT_FMT_NV21, KVT_FMT_NV21, false, "resize"},
      {KVT_FMT_RGB888, KVT_FMT_RGB888, false, "resize"},
      {KVT_FMT_GRAY8, KVT_FMT_GRAY8, false, "resize"},
      {KVT_FMT_CODE_17, KVT_FMT_CODE_17, false, "resize"},
      {KVT_FMT_BGR888, KVT_FMT_BGR888, true, "copy"},
      {KVT_FMT_RGB888, KVT_FMT_RGB888, true, "copy"},
      {KVT_FMT_NV21, KVT_FMT_NV21, true, "copy"},
      {KVT_FMT_CODE_17, KVT_FMT_CODE_17, true, "copy"},
      {KVT_FMT_GRAY8, KVT_FMT_GRAY8, true, "copy"},
      {KVT_FMT_CODE_7, KVT_FMT_CODE_7, true, "nothing"},
      {KVT_FMT_NV21, KVT_FMT_RGB888, true, "nv21_to_rgb"},
      {KVT_FMT_NV21, KVT_FMT_RGB888, false, "nv21_to_rgb"},
      {KVT_FMT_NV21, KVT_FMT_BGR888, true, "nv21_to_bgr"},
      {KVT_FMT_RGB888, KVT_FMT_NV21, true, "rgb_to_nv21"},
      {KVT_FMT_BGR888, KVT_FMT_NV21, false, "bgr_to_nv21"},
      {KVT_FMT_RGB888, KVT_FMT_BGR888, true, "swap"},
      {KVT_FMT_BGR888, KVT_FMT_RGB888, true, "swap"},
      {KVT_FMT_CODE_7, KVT_FMT_BGR888, false, "resize"},
      {KVT_FMT_BGR888, KVT_FMT_CODE_7, true, "resize"},
      {KVT_FMT_GRAY8, KVT_FMT_RGB888, true, "nothing"},
      {KVT_FMT_NV21, KVT_FMT_GRAY8, true, "nothing"},
      {KVT_FMT_CODE_17, KVT_FMT_RGB888, true, "nothing"},
      {KVT_FMT_RGB888, KVT_FMT_CODE_7, true, "nothing"},
  };
  for (const Case& k : cases) {
    // Every case runs once with the library answering success (0) and once with failure (-1), so
    // both ways of passing the answer on are checked.
    for (int result : {0, -1}) {
      SCOPED_TRACE(std::to_string(k.src_fmt) + " -> " + std::to_string(k.dst_fmt) +
                   (k.same_size ? " same" : " other") + ", library answers " + std::to_string(result));
      calls_.clear();
      g_result = result;
      // The two coded formats get their buffers laid out as NV21 and BGR888 so the fixture can
      // allocate them. The format field is then set to the coded value afterwards.
      const int buf_fmt_s = k.src_fmt == KVT_FMT_CODE_17  ? KVT_FMT_NV21
                            : k.src_fmt == KVT_FMT_CODE_7 ? KVT_FMT_BGR888
                                                          : k.src_fmt;
      const int buf_fmt_d = k.dst_fmt == KVT_FMT_CODE_17  ? KVT_FMT_NV21
                            : k.dst_fmt == KVT_FMT_CODE_7 ? KVT_FMT_BGR888
                                                          : k.dst_fmt;
      OwnedImage s(buf_fmt_s, 6, 4, 0, 10);
      // A destination of 8x2 makes the sizes differ. Its fill of 200 makes any write visible
      // against the random source.
      OwnedImage d(buf_fmt_d, k.same_size ? 6 : 8, k.same_size ? 4 : 2, 0, 200);
      imgtest::fill_random(&s, 3);
      s.img.format = k.src_fmt;
      d.img.format = k.dst_fmt;
      WorkImage src = wrap_image(s.img);
      WorkImage dst = wrap_image(d.img);
      dst.resize_mode = 5;  // handed on as it is
      const std::vector<uint8_t> before = d.bytes;
      // Destination comes first, then source. The return value is compared with &dst, not checked
      // only for non-null.
      const WorkImage* returned = convert_image(&dst, &src);
      const std::string want = k.want;
      // These paths must not touch the library at all. Only "nothing" returns NULL, and then the
      // destination bytes must not change.
      if (want == "copy" || want == "swap" || want == "nothing") {
        EXPECT_EQ(returned, want == "nothing" ? nullptr : &dst);
        EXPECT_TRUE(calls_.empty());
        if (want == "nothing") {
          EXPECT_EQ(d.bytes, before);
        }
        if (want == "copy") {
          EXPECT_EQ(d.bytes, s.bytes);
        }
        if (want == "swap") {
          for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 6; ++c) {
              // Swap: destination byte i of each pixel is source byte 2 - i, so the first and
              // third channels trade places and the middle one stays.
              for (int i = 0; i < 3; ++i) EXPECT_EQ(d.px(r, c)[i], s.px(r, c)[2 - i]);
            }
          }
        }
      } else {
        EXPECT_EQ(returned, result == 0 ? &dst : nullptr);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].fn, want);
        // The library must receive the WorkImage's own image records, the same addresses as
        // src.image and dst.image.
        EXPECT_EQ(calls_[0].src, &src.image);
        EXPECT_EQ(calls_[0].dst, &dst.image);
        if (want == "resize") {
          EXPECT_EQ(calls_[0].mode, 5);
        }
      }
    }
  }
}

// Copies and swaps between records that cannot hold the rows write nothing
// and say so.
TEST(DispatcherCopies, RefuseRecordsThatCannotHoldTheRows) {
  for (int fmt : {KVT_FMT_RGB888, KVT_FMT_GRAY8, KVT_FMT_NV21}) {
    // For RGB888 the second pass uses BGR888 as the destination, so the swap path is tested as
    // well as the copy. For the other formats both passes are copies.
    for (int dst_fmt : {fmt, fmt == KVT_FMT_RGB888 ? KVT_FMT_BGR888 : fmt}) {
      for (int broken : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(fmt) + " -> " + std::to_string(dst_fmt) + " broken " +
                     std::to_string(broken));
        OwnedImage s(fmt, 6, 4, 2);
        imgtest::fill_random(&s, 7);
        OwnedImage d(dst_fmt, 6, 4, 2, 1);
        WorkImage src = wrap_image(s.img), dst = wrap_image(d.img);
        switch (broken) {
          case 0:
            // One byte short of a full destination row.
            dst.image.stride[0] = imgtest::row_bytes(dst_fmt, 0, 6) - 1;
            break;
          case 1:
            src.image.plane[0] = nullptr;
            break;
          case 2:
            src.image.width = dst.image.width = 0;
            break;
          default:
            // Only NV21 has a second plane, so case 3 is skipped for the other formats.
            if (fmt != KVT_FMT_NV21) continue;
            dst.image.stride[1] = 5;  // 6 chroma bytes a row
            break;
        }
        const std::vector<uint8_t> before = d.bytes;
        // A refused copy must return NULL and leave the destination bytes as they were.
        EXPECT_EQ(convert_image(&dst, &src), nullptr);
        EXPECT_EQ(d.bytes, before);
      }
    }
  }
}

// Same-size copies and the channel swap go row by row with each side's own
// stride: the pixels arrive, no byte past a row is read or written.
TEST(DispatcherCopies, HonourEachSidesStride) {
  // 7x5 and 1x1 give odd sizes, where the NV21 chroma plane rounds up.
  const int sizes[][2] = {{6, 4}, {7, 5}, {1, 1}};
  for (const auto& sz : sizes) {
    for (int fmt : {KVT_FMT_RGB888, KVT_FMT_BGR888, KVT_FMT_GRAY8, KVT_FMT_NV21}) {
      for (int pads : {0, 1, 2}) {
        // The three settings give source/destination padding of 9/3, 0/11 and 9/0: both sides
        // padded, then each side unpadded once.
        const int src_pad = pads == 1 ? 0 : 9, dst_pad = pads == 1 ? 11 : pads == 2 ? 0 : 3;
        SCOPED_TRACE(std::to_string(fmt) + " " + std::to_string(sz[0]) + "x" + std::to_string(sz[1]) +
                     " pads " + std::to_string(src_pad) + "/" + std::to_string(dst_pad));
        OwnedImage s(fmt, sz[0], sz[1], src_pad);
        imgtest::fill_random(&s, 11);
        OwnedImage d(fmt, sz[0], sz[1], dst_pad, 1);
        WorkImage src = wrap_image(s.img), dst = wrap_image(d.img);
        convert_image(&dst, &src);
        EXPECT_EQ(d.packed(), s.packed());
        EXPECT_TRUE(d.padding_intact());
        if (fmt == KVT_FMT_RGB888) {
          // The BGR888 target reuses the destination padding to test the channel swap, since the
          // copy above only covered same-format pairs.
          OwnedImage swapped(KVT_FMT_BGR888, sz[0], sz[1], dst_pad);
          WorkImage sw = wrap_image(swapped.img);
          convert_image(&sw, &src);
          for (int r = 0; r < sz[1]; ++r) {
            for (int c = 0; c < sz[0]; ++c) {
              for (int i = 0; i < 3; ++i) ASSERT_EQ(swapped.px(r, c)[i], s.px(r, c)[2 - i]);
            }
          }
          EXPECT_TRUE(swapped.padding_intact());
        }
      }
    }
  }
}

// ---- The frame at the working size ------------------------------------------------

TEST(PrepareNetworkImage, ScalesInTheFramesFormatThenConvertsThenTurns) {
  // Sixteen is the working size. The buffers are allocated once and reused by every case, as the
  // pipeline reuses them across frames.
  const int n = 16;
  frame_buffers buffers;
  ASSERT_TRUE(buffers.allocate(n, n));
  struct Case {
    int fmt, w, h, pad, rotation;
  };
  // The cases cover a frame already 16x16 (no scaling), larger and smaller frames, odd sizes,
  // padded rows, and a rotation of 45, which the quarter-turn test expects to leave pixels
  // unturned.
  const Case cases[] = {{KVT_FMT_NV21, 16, 16, 0, 0},   {KVT_FMT_NV21, 16, 16, 5, 90},
                        {KVT_FMT_NV21, 40, 30, 3, 0},   {KVT_FMT_NV21, 9, 7, 0, 270},
                        {KVT_FMT_BGR888, 16, 16, 7, 0}, {KVT_FMT_BGR888, 33, 20, 0, 180},
                        {KVT_FMT_BGR888, 12, 16, 2, 45}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.fmt) + " " + std::to_string(k.w) + "x" + std::to_string(k.h) + " rot " +
                 std::to_string(k.rotation));
    OwnedImage frame(k.fmt, k.w, k.h, k.pad);
    imgtest::fill_random(&frame, 5u + k.w);
    // Expected: the image library's own steps, composed by hand.
    OwnedImage scaled(k.fmt, n, n);
    // When the frame is already the working size, the expected result is a plain copy of its
    // packed pixels, matching the dispatcher's same-size copy rather than a resize.
    if (k.w == n && k.h == n) {
      const std::vector<uint8_t> pixels = frame.packed();
      ASSERT_EQ(pixels.size(), scaled.bytes.size());
      std::copy(pixels.begin(), pixels.end(), scaled.bytes.begin());
    } else {
      ASSERT_EQ(0, kvtResize(&frame.img, &scaled.img, 2));
    }
    OwnedImage rgb(KVT_FMT_RGB888, n, n);
    // NV21 is converted by the library. BGR888 is reversed by hand, which matches the route below
    // where BGR888 makes no library call for the swap.
    if (k.fmt == KVT_FMT_NV21) {
      ASSERT_EQ(0, kvtColorNV21toRGB888u8(&scaled.img, &rgb.img));
    } else {
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          for (int i = 0; i < 3; ++i) rgb.px(r, c)[i] = scaled.px(r, c)[2 - i];
        }
      }
    }
    std::vector<uint8_t> want(3 * n * n);
    // The turn is applied last, to the RGB image at working size.
    turn_square(rgb.img.plane[0], want.data(), n, 3, k.rotation);
    // The returned pointer addresses 3 * n * n packed RGB bytes inside the buffers.
    const uint8_t* got = prepare_network_image(&buffers, n, frame.img, k.rotation);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 3 * n * n), want);
  }
}

// Every image-library step of a frame's road is checked: whichever one
// fails, for either format and size, no network image comes back (the
// pixels would be the previous frame's).
TEST(PrepareNetworkImage, AnyRefusedStepGivesNoImage) {
  struct FailAt {
    // A function-local static, because the table's plain function pointers cannot capture a
    // counter.
    static int& countdown() {
      static int n = 0;
      return n;
    }
    // The counter fails exactly the call that brings it to zero. With a countdown of 2, the first
    // call leaves 1 and passes, the second leaves 0 and fails, and the third leaves -1 and passes
    // again.
    static int answer() { return --countdown() == 0 ? -1 : 0; }
    static int nv21_rgb(const kvtImage* s, kvtImage* d) {
      // Every wrapper forwards to the real library call unless answer() picked this call to fail.
      return answer() ? -1 : kvtColorNV21toRGB888u8(s, d);
    }
    static int nv21_bgr(const kvtImage* s, kvtImage* d) {
      return answer() ? -1 : kvtColorNV21toBGR888u8(s, d);
    }
    static int rgb_nv21(const kvtImage* s, kvtImage* d) {
      return answer() ? -1 : kvtColorRGB888toNV21u8(s, d);
    }
    static int bgr_nv21(const kvtImage* s, kvtImage* d) {
      return answer() ? -1 : kvtColorBGR888toNV21u8(s, d);
    }
    static int resize(const kvtImage* s, kvtImage* d, int mode) {
      return answer() ? -1 : kvtResize(s, d, mode);
    }
  };
  const image_layer_ops failing = {FailAt::nv21_rgb, FailAt::nv21_bgr, FailAt::rgb_nv21, FailAt::bgr_nv21,
                                   FailAt::resize};
  const int n = 16;
  frame_buffers buffers;
  ASSERT_TRUE(buffers.allocate(n, n));
  struct Route {
    int fmt, w, h;
    int library_calls;  // NV21: scale and convert; BGR888: scale, then our own swap
  };
  // A 16x16 NV21 frame is only converted (one call); 40x30 is scaled and converted (two). A 16x16
  // BGR888 frame needs no library call; 33x20 is only scaled (one).
  const Route routes[] = {{KVT_FMT_NV21, 16, 16, 1},
                          {KVT_FMT_NV21, 40, 30, 2},
                          {KVT_FMT_BGR888, 16, 16, 0},
                          {KVT_FMT_BGR888, 33, 20, 1}};
  const image_layer_ops* previous = set_image_layer_ops(&failing);
  for (const Route& r : routes) {
    OwnedImage frame(r.fmt, r.w, r.h);
    imgtest::fill_random(&frame, 9);
    // The last value of fail points one past the final library call, so nothing fails and an image
    // must come back. For 16x16 BGR888 this is the only run.
    for (int fail = 1; fail <= r.library_calls + 1; ++fail) {
      SCOPED_TRACE(std::to_string(r.fmt) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + ", call " +
                   std::to_string(fail) + " fails");
      // The turn makes no library call, so both rotations must give the same outcome.
      for (int rotation : {0, 90}) {
        // The countdown is re-armed for each run, since the previous run may have left it at any
        // value.
        FailAt::countdown() = fail;
        const uint8_t* got = prepare_network_image(&buffers, n, frame.img, rotation);
        if (fail <= r.library_calls) {
          EXPECT_EQ(got, nullptr);
        } else {
          EXPECT_NE(got, nullptr);  // no call left to fail
        }
      }
    }
  }
  // The loop uses EXPECT only, so a failing check still reaches this restore.
  set_image_layer_ops(previous);
}

// The image library scales nothing wider or taller than 32,768 pixels: at
// the bound the frame arrives, one past it no image comes back.
TEST(PrepareNetworkImage, TheImageLibrarysSizeBound) {
  const int n = 16;
  frame_buffers buffers;
  ASSERT_TRUE(buffers.allocate(n, n));
  for (int fmt : {KVT_FMT_NV21, KVT_FMT_BGR888}) {
    // 32768 is the largest side accepted and 32769 the smallest refused. The other side is 2
    // pixels.
    for (int side : {32768, 32769}) {
      for (bool wide : {true, false}) {
        SCOPED_TRACE(std::to_string(fmt) + (wide ? " width " : " height ") + std::to_string(side));
        OwnedImage frame(fmt, wide ? side : 2, wide ? 2 : side, 0, 200);
        // The frame's fill of 200 also reaches the NV21 chroma plane, so the chroma is reset to
        // 128 (neutral) there. A BGR888 frame of 200 in every byte is already grey.
        if (fmt == KVT_FMT_NV21) {
          for (int r = 0; r < imgtest::plane_rows(fmt, 1, frame.img.height); ++r) {
            memset(frame.row(1, r), 128, static_cast<size_t>(imgtest::row_bytes(fmt, 1, frame.img.width)));
          }
        }
        const uint8_t* got = prepare_network_image(&buffers, n, frame.img, 0);
        // A refused frame must give NULL; there are no pixels to check.
        if (side > 32768) {
          EXPECT_EQ(got, nullptr);
          continue;
        }
        ASSERT_NE(got, nullptr);
        // A flat grey frame (luma 200 with neutral chroma) stays flat grey.
        for (int i = 0; i < 3 * n * n; ++i) ASSERT_NEAR(got[i], 200, 2) << i;
      }
    }
  }
}

// ---- Scene head ------------------------------------------------------------------------

const int32_t kLabels[8] = {0, 1, 4, 6, 3, 8, 7, 2};

// Element i of the tensor is reported under kLabels[i], in tensor order, not sorted by score.
TEST(SceneHead, LabelsInElementOrderWithProbabilities) {
  const float logits[8] = {0.5f, -1.0f, 2.0f, 0.0f, 1.0f, 3.0f, -2.0f, 0.25f};
  omnimask_result out;
  // The fourth argument asks for probabilities. With false, the raw logits are kept.
  scene_head(logits, 8, kLabels, true, &out);
  ASSERT_EQ(out.scene_scores.size(), 8u);
  double sum = 0.0, denom = 0.0;
  // The reference softmax is computed in double: exp of each logit over the sum of all eight.
  for (float v : logits) denom += std::exp(static_cast<double>(v));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out.scene_scores[i].first, kLabels[i]);
    EXPECT_NEAR(out.scene_scores[i].second, std::exp(static_cast<double>(logits[i])) / denom, 1e-6);
    sum += out.scene_scores[i].second;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // Best is label 8 at about 0.55, below its 0.85: the first pair stands in.
  EXPECT_EQ(out.scene_best, out.scene_scores[0]);

  omnimask_result raw;
  scene_head(logits, 8, kLabels, false, &raw);
  // Without softmax each score must be the logit itself, bit for bit.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(raw.scene_scores[i].second, logits[i]);
}

TEST(SceneHead, ThresholdsPerLabel) {
  struct Case {
    int best;       // element holding the best value
    float p;        // its probability
    bool accepted;  // else the first pair
  };
  // Element 3 is label 6 (0.65), 7 is label 2 (0.0), 2 is label 4 (0.85),
  // 6 is label 7 (0.8), 4 is label 3 (other: 0.8).
  const Case cases[] = {{3, 0.60f, false}, {3, 0.70f, true},  {7, 0.13f, true}, {2, 0.84f, false},
                        {2, 0.90f, true},  {6, 0.79f, false}, {6, 0.81f, true}, {4, 0.79f, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE("element " + std::to_string(k.best) + " p " + std::to_string(k.p));
    // Logits giving probability p to the best and (1-p)/7 to each other.
    float logits[8];
    // Giving the best p and every other element (1-p)/7 makes the softmax return p exactly, since
    // the eight values sum to 1. For p = 0.13, the others get 0.87 / 7 ≈ 0.124, so the chosen
    // element stays the largest.
    for (float& v : logits) v = std::log((1.0f - k.p) / 7.0f);
    logits[k.best] = std::log(k.p);
    omnimask_result out;
    // The preset pair (99, 9.0) is one no case produces, so a scene_best left unset would fail
    // either branch.
    out.scene_best = {99, 9.0f};
    scene_head(logits, 8, kLabels, true, &out);
    // An accepted best carries its own label and probability. A refused one is replaced by
    // scene_scores[0], the first element's pair.
    if (k.accepted) {
      EXPECT_EQ(out.scene_best.first, kLabels[k.best]);
      EXPECT_NEAR(out.scene_best.second, k.p, 1e-5);
    } else {
      EXPECT_EQ(out.scene_best, out.scene_scores[0]);
    }
  }
}

TEST(SceneHead, FirstOfEqualMaximaLargeLogitsAndShortTensors) {
  const float tied[8] = {1.0f, 5.0f, 2.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  omnimask_result out;
  // Raw scores: elements 1 and 3 tie at 5.0, and the first of them in tensor order must be chosen.
  scene_head(tied, 8, kLabels, false, &out);
  // Element 1 (label 1) wins over element 3; raw 5.0 is above its 0.8.
  EXPECT_EQ(out.scene_best, std::make_pair(1, 5.0f));

  const float huge[8] = {1000.0f, 999.0f, -1000.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  omnimask_result big;
  // Logits of 1000 overflow exp() in float or double, so scores free of NaN show that the softmax
  // does not exponentiate the raw values.
  scene_head(huge, 8, kLabels, true, &big);
  for (const auto& s : big.scene_scores) EXPECT_FALSE(std::isnan(s.second));
  // Only the 1000 and 999 terms matter in the sum, so element 0 gets e^1000 / (e^1000 + e^999) = 1
  // / (1 + e^-1) ≈ 0.731.
  EXPECT_NEAR(big.scene_scores[0].second, 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
  // Label 0 is element 0's label, so the check holds whether the best is accepted or the first
  // pair stands in.
  EXPECT_EQ(big.scene_best.first, 0);

  // More values than labels: only the label table's eight; fewer: that many.
  const float twelve[12] = {0, 0, 0, 0, 0, 0, 0, 0, 50, 60, 70, 80};
  omnimask_result clipped;
  scene_head(twelve, 12, kLabels, true, &clipped);
  EXPECT_EQ(clipped.scene_scores.size(), 8u);
  omnimask_result three;
  scene_head(tied, 3, kLabels, true, &three);
  EXPECT_EQ(three.scene_scores.size(), 3u);
  omnimask_result none;
  none.scene_best = {5, 0.5f};
  // With a count of zero no scores are produced, and scene_best keeps the value it had before the
  // call.
  scene_head(tied, 0, kLabels, true, &none);
  EXPECT_TRUE(none.scene_scores.empty());
  EXPECT_EQ(none.scene_best, std::make_pair(5, 0.5f));
}

// ---- Argument checks ---------------------------------------------------------------------

TEST(ValidateProcessArgs, RefusesEveryBrokenRecord) {
  // A 7x5 frame has odd sides, so the NV21 chroma plane rounds up to 4 pairs (8 bytes) a row and 3
  // rows. The rows are padded by 2.
  OwnedImage nv(KVT_FMT_NV21, 7, 5, 2);
  OwnedImage bgr(KVT_FMT_BGR888, 7, 5, 0);
  OwnedImage gray(KVT_FMT_GRAY8, 7, 5, 0);
  const omnimask_params params = {0, 0};
  struct Case {
    const char* what;
    void (*edit)(kvtImage* frame, omnimask_result* out);
    bool use_bgr;
    int want;
  };
  const Case cases[] = {
      {"NV21 as given", [](kvtImage*, omnimask_result*) {}, false, OMNIMASK_OK},
      {"BGR888 as given", [](kvtImage*, omnimask_result*) {}, true, OMNIMASK_OK},
      {"RGB888 frame", [](kvtImage* f, omnimask_result*) { f->format = KVT_FMT_RGB888; }, true, -1},
      {"GRAY8 frame", [](kvtImage* f, omnimask_result*) { f->format = KVT_FMT_GRAY8; }, true, -1},
      {"format 17 frame", [](kvtImage* f, omnimask_result*) { f->format = 17; }, false, -1},
      {"width 0", [](kvtImage* f, omnimask_result*) { f->width = 0; }, false, -1},
      {"height -1", [](kvtImage* f, omnimask_result*) { f->height = -1; }, true, -1},
      {"NULL luma", [](kvtImage* f, omnimask_result*) { f->plane[0] = nullptr; }, false, -1},
      {"NULL chroma", [](kvtImage* f, omnimask_result*) { f->plane[1] = nullptr; }, false, -1},
      {"NULL BGR plane", [](kvtImage* f, omnimask_result*) { f->plane[0] = nullptr; }, true, -1},
      {"luma stride short", [](kvtImage* f, omnimask_result*) { f->stride[0] = 6; }, false, -1},
      {"chroma stride short (odd width)", [](kvtImage* f, omnimask_result*) { f->stride[1] = 7; }, false, -1},
      {"BGR stride short", [](kvtImage* f, omnimask_result*) { f->stride[0] = 20; }, true, -1},
      {"negative stride", [](kvtImage* f, omnimask_result*) { f->stride[0] = -21; }, true, -1},
      {"extent beyond int", [](kvtImage* f, omnimask_result*) { f->height = 1 << 30; }, true, -1},
      // An odd height has (h + 1) / 2 chroma rows: two of 2^30 bytes pass int.
      {"odd height, chroma extent just beyond int",
       [](kvtImage* f, omnimask_result*) {
         f->height = 3;
         f->stride[1] = 1 << 30;
       },
       false, -1},
      {"even height, chroma extent within int",
       [](kvtImage* f, omnimask_result*) {
         // A height of 2 gives one chroma row, so its extent is 2^30 bytes, which still fits in
         // int.
         f->height = 2;
         f->stride[1] = 1 << 30;
       },
       false, OMNIMASK_OK},
      {"GRAY8 mask of width 0", [](kvtImage*, omnimask_result* o) { o->mask_a.width = 0; }, false, -1},
      {"GRAY8 mask stride short", [](kvtImage*, omnimask_result* o) { o->mask_c.stride[0] = 6; }, false, -1},
      {"GRAY8 mask without plane", [](kvtImage*, omnimask_result* o) { o->mask_b.plane[0] = nullptr; }, false,
       0},
      {"RGB888 mask with bad stride",
       [](kvtImage*, omnimask_result* o) {
         o->mask_b.format = KVT_FMT_RGB888;
         o->mask_b.stride[0] = 0;
       },
       false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The frame record is copied for each case, so one case's edit never carries into the next.
    kvtImage frame = k.use_bgr ? bgr.img : nv.img;
    omnimask_result out;
    // All three masks start as the same valid 7x5 GRAY8 record, so each case breaks just one
    // thing.
    out.mask_a = out.mask_b = out.mask_c = gray.img;
    k.edit(&frame, &out);
    EXPECT_EQ(validate_process_args(&frame, &params, &out), k.want);
  }
  omnimask_result out;
  // Each of the three pointer arguments being NULL is refused on its own.
  EXPECT_EQ(validate_process_args(nullptr, &params, &out), -1);
  EXPECT_EQ(validate_process_args(&nv.img, nullptr, &out), -1);
  EXPECT_EQ(validate_process_args(&nv.img, &params, nullptr), -1);
}

}  // namespace
