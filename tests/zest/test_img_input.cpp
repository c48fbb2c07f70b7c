/*
 * Checks the copy of an interleaved 8-bit image, whose rows may be padded past w * c bytes, into a
 * tensor. The target is either a planar NCHW tensor or a packed NHWC one, and the functions either
 * fill an existing tensor or create one. The runtime's q8_input flag selects the tensor kind and
 * whether host_q8 or host_u8 receives the data. Mismatched dimensions or a stride shorter than a
 * row are refused with ERR_CORE_PARAM and logged as errors; the tensor's kind, layout and data
 * pointer stay unset. Mismatched dimensions log exactly one error.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "img_input.h"
#include "log_capture.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

// An interleaved image whose padding bytes at the end of each row are 0xEE.
std::vector<uint8_t> make_image(int w, int h, int stride, int c) {
  // One spare byte beyond h rows. Pixel bytes follow y * 31 + x * 7 + 1, truncated to 8 bits,
  // while the row padding stays 0xEE, so copying padding would show.
  std::vector<uint8_t> img(static_cast<size_t>(stride) * h + 1, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * c; ++x) img[y * stride + x] = static_cast<uint8_t>(y * 31 + x * 7 + 1);
  return img;
}

struct Shape {
  int w, h, stride, c;
};

TEST(ImgInput, MatchesNaiveInBothLayouts) {
  // Strides 5, 12 and 21 equal the row length w * c; stride 17 leaves 5 padding bytes per row.
  const Shape shapes[] = {{5, 3, 5, 1}, {4, 2, 17, 3}, {3, 4, 12, 4}, {7, 1, 21, 3}};
  for (bool q8 : {false, true}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE("w " + std::to_string(s.w) + " c " + std::to_string(s.c) + " q8 " +
                   std::to_string(q8));
      _workspace_ ws;
      ws.runtime->q8_input = q8 ? 1 : 0;
      const std::vector<uint8_t> img = make_image(s.w, s.h, s.stride, s.c);

      _vtensor_ planar(&ws, 1, s.c, s.h, s.w);
      ASSERT_EQ(img2tensor(&planar, img.data(), s.w, s.h, s.stride, s.c), 0);
      EXPECT_EQ(planar.layout, LAYOUT_NCHW);
      EXPECT_EQ(planar.kind, q8 ? KIND_HOST_U8_COPY : KIND_HOST_U8);
      const uint8_t* p = q8 ? planar.host_q8 : planar.host_u8;
      ASSERT_NE(p, nullptr);
      for (int k = 0; k < s.c; ++k)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            ASSERT_EQ(p[(k * s.h + y) * s.w + x], img[y * s.stride + x * s.c + k]);

      std::unique_ptr<_vtensor_> inter(
          img2tensor_nhwc_new(&ws, img.data(), s.w, s.h, s.stride, s.c));
      ASSERT_NE(inter, nullptr);
      EXPECT_EQ(inter->layout, LAYOUT_NHWC);
      const uint8_t* q = q8 ? inter->host_q8 : inter->host_u8;
      for (int y = 0; y < s.h; ++y)
        EXPECT_EQ(std::memcmp(q + y * s.w * s.c, img.data() + y * s.stride, s.w * s.c), 0);

      std::unique_ptr<_vtensor_> fresh(img2tensor_new(&ws, img.data(), s.w, s.h, s.stride, s.c));
      ASSERT_NE(fresh, nullptr);
      const uint8_t* f = q8 ? fresh->host_q8 : fresh->host_u8;
      // The tensor created by img2tensor_new must match the planar tensor filled above, byte for
      // byte.
      EXPECT_EQ(std::memcmp(f, p, static_cast<size_t>(s.c) * s.h * s.w), 0);
    }
  }
}

TEST(ImgInput, NoChannelsWritesNothingButSetsTheLayout) {
  _workspace_ ws;
  _vtensor_ t(&ws, 1, 0, 2, 2);
  const uint8_t img[8] = {};
  // With zero channels the call succeeds and sets the layout, but it leaves host_u8 unset.
  EXPECT_EQ(img2tensor(&t, img, 2, 2, 4, 0), 0);
  EXPECT_EQ(t.layout, LAYOUT_NCHW);
  EXPECT_EQ(t.host_u8, nullptr);
  EXPECT_EQ(img2tensor_nhwc(&t, img, 2, 2, 4, 0), 0);
  EXPECT_EQ(t.layout, LAYOUT_NHWC);
}

TEST(ImgInput, DimMismatchLogsAndWritesNothing) {
  struct Case {
    int n, c, h, w;
    const char* line;
  } cases[] = {{2, 3, 4, 5, "tensor_img->n = 2, n = 1"},
               {1, 4, 4, 5, "tensor_img->c = 4, c = 3"},
               {1, 3, 9, 5, "tensor_img->h = 9, h = 4"},
               {1, 3, 4, 6, "tensor_img->w = 6, w = 5"}};
  const std::vector<uint8_t> img = make_image(5, 4, 15, 3);
  for (const Case& c : cases) {
    // Each mismatched dimension is tried with both the planar and the interleaved fill, using a
    // fresh log capture and workspace each time.
    for (auto fill : {img2tensor, img2tensor_nhwc}) {
      testsupport::LogCapture log;
      _workspace_ ws;
      _vtensor_ t(&ws, c.n, c.c, c.h, c.w);
      EXPECT_EQ(fill(&t, img.data(), 5, 4, 15, 3), ERR_CORE_PARAM);
      EXPECT_EQ(log.count(c.line, ANDROID_LOG_ERROR), 1) << log.dump();
      EXPECT_EQ(log.entries().size(), 1u);
      EXPECT_EQ(t.kind, 0);
      EXPECT_EQ(t.layout, 0);
      EXPECT_EQ(t.host_u8, nullptr);
    }
  }
  _workspace_ ws;
  // A null image yields no tensor, and a null tensor gives ERR_CORE_NULL_ARG.
  EXPECT_EQ(img2tensor_new(&ws, nullptr, 5, 4, 15, 3), nullptr);
  EXPECT_EQ(img2tensor(nullptr, img.data(), 5, 4, 15, 3), ERR_CORE_NULL_ARG);
}

TEST(ImgInput, StrideShorterThanARowIsRefused) {
  // Rows of 5 pixels x 3 channels; the image holds exactly 4 such rows.
  const std::vector<uint8_t> img = make_image(5, 4, 15, 3);
  // 14 is one byte short of w * c = 15. Zero, negative and INT_MIN strides are refused in the same
  // way.
  for (int stride : {14, 0, -15, INT_MIN}) {
    for (auto fill : {img2tensor, img2tensor_nhwc}) {
      SCOPED_TRACE("stride " + std::to_string(stride));
      testsupport::LogCapture log;
      _workspace_ ws;
      _vtensor_ t(&ws, 1, 3, 4, 5);
      EXPECT_EQ(fill(&t, img.data(), 5, 4, stride, 3), ERR_CORE_PARAM);
      EXPECT_TRUE(log.contains("w * c = 15", ANDROID_LOG_ERROR)) << log.dump();
      EXPECT_EQ(t.layout, 0);
      EXPECT_EQ(t.host_u8, nullptr);
    }
  }
  // One row never steps by the stride.
  _workspace_ ws;
  _vtensor_ row(&ws, 1, 3, 1, 5);
  // With h = 1 the stride is never applied, so 0 is accepted.
  EXPECT_EQ(img2tensor(&row, img.data(), 5, 1, 0, 3), 0);
  ASSERT_NE(row.host_u8, nullptr);
  // Planar index (1 * 1 + 0) * 5 + 0 = 5.
  EXPECT_EQ(row.host_u8[5], img[1]);  // channel 1 of pixel 0
}

}  // namespace
