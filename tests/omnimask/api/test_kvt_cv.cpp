// The image-library stand-in against its own definition: full-range BT.601 in
// both directions, byte orders, strides, bilinear scaling, refused arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "image_fixture.h"

using imgtest::OwnedImage;

namespace {

struct Rgb {
  double r, g, b;
};

Rgb yuv_to_rgb(double y, double u, double v) {
  // Full-range BT.601 with chroma centred on 128. For (76, 85, 255): r = 76 + 1.402 * 127 ≈ 254.1,
  // g = 76 + 0.344136 * 43 - 0.714136 * 127 ≈ 0.1, and b = 76 - 1.772 * 43 ≈ -0.2, which clamps to
  // 0.
  return {y + 1.402 * (v - 128), y - 0.344136 * (u - 128) - 0.714136 * (v - 128), y + 1.772 * (u - 128)};
}

double clamp255(double x) { return std::min(255.0, std::max(0.0, x)); }

// A uniform NV21 image of one Y, U, V.
OwnedImage uniform_nv21(int w, int h, uint8_t y, uint8_t u, uint8_t v, int pad = 0) {
  // The last constructor argument fills the luma plane with y. The chroma plane is overwritten
  // below.
  OwnedImage im(KVT_FMT_NV21, w, h, pad, y);
  for (int r = 0; r < imgtest::plane_rows(KVT_FMT_NV21, 1, h); ++r) {
    // Each chroma row holds (w + 1) / 2 pairs stored V first, then U, which is the NV21 order.
    for (int c = 0; c < (w + 1) / 2; ++c) {
      im.row(1, r)[2 * c] = v;
      im.row(1, r)[2 * c + 1] = u;
    }
  }
  return im;
}

TEST(KvtCv, Nv21ToRgbIsFullRangeBt601) {
  // Neutral chroma at luma 16 and 235 must give grey at those same values: full range leaves luma
  // unscaled.
  const uint8_t cases[][3] = {{0, 128, 128},   {16, 128, 128}, {128, 128, 128}, {235, 128, 128},
                              {255, 128, 128}, {76, 85, 255},  {150, 44, 21},   {29, 255, 107},
                              {200, 60, 190},  {90, 170, 60}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k[0]) + "," + std::to_string(k[1]) + "," + std::to_string(k[2]));
    const OwnedImage src = uniform_nv21(6, 4, k[0], k[1], k[2]);
    OwnedImage rgb(KVT_FMT_RGB888, 6, 4);
    OwnedImage bgr(KVT_FMT_BGR888, 6, 4);
    ASSERT_EQ(0, kvtColorNV21toRGB888u8(&src.img, &rgb.img));
    ASSERT_EQ(0, kvtColorNV21toBGR888u8(&src.img, &bgr.img));
    const Rgb want = yuv_to_rgb(k[0], k[1], k[2]);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 6; ++c) {
        // A tolerance of 2 allows the library's integer rounding against the double reference.
        EXPECT_NEAR(rgb.px(r, c)[0], clamp255(want.r), 2.0);
        EXPECT_NEAR(rgb.px(r, c)[1], clamp255(want.g), 2.0);
        EXPECT_NEAR(rgb.px(r, c)[2], clamp255(want.b), 2.0);
        // BGR output must be exactly the RGB output with bytes reversed, not merely close to it.
        EXPECT_EQ(bgr.px(r, c)[0], rgb.px(r, c)[2]);
        EXPECT_EQ(bgr.px(r, c)[1], rgb.px(r, c)[1]);
        EXPECT_EQ(bgr.px(r, c)[2], rgb.px(r, c)[0]);
      }
    }
  }
}

TEST(KvtCv, RgbToNv21IsFullRangeBt601InBothByteOrders) {
  const uint8_t colours[][3] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                {0, 255, 0}, {0, 0, 255},     {200, 120, 40},  {17, 90, 230}};
  for (const auto& k : colours) {
    SCOPED_TRACE(std::to_string(k[0]) + "," + std::to_string(k[1]) + "," + std::to_string(k[2]));
    OwnedImage rgb(KVT_FMT_RGB888, 5, 3);
    OwnedImage bgr(KVT_FMT_BGR888, 5, 3);
    // The BGR888 image gets the same colour with its bytes reversed, so both inputs describe
    // identical pixels.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 5; ++c) {
        for (int i = 0; i < 3; ++i) {
          rgb.px(r, c)[i] = k[i];
          bgr.px(r, c)[i] = k[2 - i];
        }
      }
    }
    OwnedImage from_rgb(KVT_FMT_NV21, 5, 3);
    OwnedImage from_bgr(KVT_FMT_NV21, 5, 3);
    ASSERT_EQ(0, kvtColorRGB888toNV21u8(&rgb.img, &from_rgb.img));
    ASSERT_EQ(0, kvtColorBGR888toNV21u8(&bgr.img, &from_bgr.img));
    // These are the forward full-range formulas. Pure red (255, 0, 0) gives y ≈ 76.2, u ≈ 85.0 and
    // v = 255.5, which clamps to 255.
    const double y = 0.299 * k[0] + 0.587 * k[1] + 0.114 * k[2];
    const double u = 128 - 0.168736 * k[0] - 0.331264 * k[1] + 0.5 * k[2];
    const double v = 128 + 0.5 * k[0] - 0.418688 * k[1] - 0.081312 * k[2];
    for (const OwnedImage* im : {&from_rgb, &from_bgr}) {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 5; ++c) EXPECT_NEAR(im->row(0, r)[c], y, 2.0);
      }
      // Three rows and width 5 give 2 chroma rows of 3 pairs.
      for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(im->row(1, r)[2 * c], clamp255(v), 2.0) << "V first";
          EXPECT_NEAR(im->row(1, r)[2 * c + 1], clamp255(u), 2.0);
        }
      }
    }
    // Both byte orders must produce byte-identical NV21, padding excluded.
    EXPECT_EQ(from_rgb.packed(), from_bgr.packed());
  }
}

// Odd sizes and padded rows on both sides: the same pixels as without
// padding, and nothing written past a row.
TEST(KvtCv, ConversionsHonourStridesAndOddSizes) {
  const int sizes[][2] = {{1, 1}, {2, 2}, {7, 5}, {33, 17}, {64, 48}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    OwnedImage nv(KVT_FMT_NV21, w, h, 0);
    OwnedImage nv_pad(KVT_FMT_NV21, w, h, 13);
    // The padded and unpadded sources get the same seed.
    imgtest::fill_random(&nv, 7u * w + h);
    imgtest::fill_random(&nv_pad, 7u * w + h);
    for (int fmt : {KVT_FMT_RGB888, KVT_FMT_BGR888}) {
      OwnedImage out(fmt, w, h, 0);
      OwnedImage out_pad(fmt, w, h, 9);
      // The conversion is picked by output format, so one loop body covers both byte orders.
      auto conv = fmt == KVT_FMT_RGB888 ? kvtColorNV21toRGB888u8 : kvtColorNV21toBGR888u8;
      ASSERT_EQ(0, conv(&nv.img, &out.img));
      ASSERT_EQ(0, conv(&nv_pad.img, &out_pad.img));
      EXPECT_EQ(out.packed(), out_pad.packed());
      EXPECT_TRUE(out_pad.padding_intact());

      // Converting back from both outputs, with yet another padding, checks the RGB/BGR to NV21
      // direction under strides as well.
      OwnedImage back(KVT_FMT_NV21, w, h, 0);
      OwnedImage back_pad(KVT_FMT_NV21, w, h, 5);
      auto inv = fmt == KVT_FMT_RGB888 ? kvtColorRGB888toNV21u8 : kvtColorBGR888toNV21u8;
      ASSERT_EQ(0, inv(&out.img, &back.img));
      ASSERT_EQ(0, inv(&out_pad.img, &back_pad.img));
      EXPECT_EQ(back.packed(), back_pad.packed());
      EXPECT_TRUE(back_pad.padding_intact());
    }
  }
}

TEST(KvtCv, ResizeKeepsUniformImagesAndChromaPairs) {
  // The sizes cover same size, a large reduction, an enlargement, odd sizes both ways, and 1x1 up
  // to 4x3.
  const int sizes[][4] = {{128, 128, 128, 128}, {1920, 1080, 128, 128}, {128, 128, 640, 480},
                          {33, 17, 7, 5},       {7, 5, 33, 17},         {1, 1, 4, 3}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]) + " -> " + std::to_string(s[2]) + "x" +
                 std::to_string(s[3]));
    const OwnedImage nv = uniform_nv21(s[0], s[1], 77, 50, 200, 3);
    OwnedImage nv_out(KVT_FMT_NV21, s[2], s[3], 4);
    ASSERT_EQ(0, kvtResize(&nv.img, &nv_out.img, 2));
    // libyuv's fixed-point filters truncate: up to two levels low on a large reduction.
    const std::vector<uint8_t> want = uniform_nv21(s[2], s[3], 77, 50, 200).packed();
    const std::vector<uint8_t> got = nv_out.packed();
    ASSERT_EQ(got.size(), want.size());
    // Every packed byte is compared, so chroma pairs must keep V 200 and U 50 and not be blended
    // with each other.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2) << i;
    EXPECT_TRUE(nv_out.padding_intact());

    for (int fmt : {KVT_FMT_RGB888, KVT_FMT_BGR888, KVT_FMT_GRAY8}) {
      // Each channel i is set to 40 + 70 * i (40, 110, 180), so a channel mixed with its neighbour
      // would show.
      OwnedImage in(fmt, s[0], s[1], 2, 0);
      for (int r = 0; r < s[1]; ++r) {
        for (int c = 0; c < s[0]; ++c) {
          for (int i = 0; i < imgtest::bytes_per_pixel(fmt); ++i)
            in.px(r, c)[i] = static_cast<uint8_t>(40 + 70 * i);
        }
      }
      OwnedImage out(fmt, s[2], s[3], 6);
      ASSERT_EQ(0, kvtResize(&in.img, &out.img, 2));
      for (int r = 0; r < s[3]; ++r) {
        for (int c = 0; c < s[2]; ++c) {
          for (int i = 0; i < imgtest::bytes_per_pixel(fmt); ++i)
            ASSERT_NEAR(out.px(r, c)[i], 40 + 70 * i, 2);
        }
      }
      EXPECT_TRUE(out.padding_intact());
    }
  }
}

TEST(KvtCv, ResizeIsBilinear) {
  // Same size: a copy. Larger: a ramp stays a monotonic ramp, and a two-valued
  // mask gets values in between only along its edge.
  OwnedImage ramp(KVT_FMT_GRAY8, 16, 4, 3);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 16; ++c) ramp.px(r, c)[0] = static_cast<uint8_t>(c * 16);
  }
  // Same size with a different padding must give the packed pixels unchanged.
  OwnedImage same(KVT_FMT_GRAY8, 16, 4, 1);
  ASSERT_EQ(0, kvtResize(&ramp.img, &same.img, 2));
  EXPECT_EQ(same.packed(), ramp.packed());

  OwnedImage up(KVT_FMT_GRAY8, 64, 8);
  ASSERT_EQ(0, kvtResize(&ramp.img, &up.img, 2));
  for (int r = 0; r < 8; ++r) {
    for (int c = 1; c < 64; ++c) ASSERT_LE(up.px(r, c - 1)[0], up.px(r, c)[0]);
    // Scaling the ramp up four times must keep each row non-decreasing, with its ends within 8 of
    // 0 and of 240.
    EXPECT_LE(up.px(r, 0)[0], 8);
    EXPECT_GE(up.px(r, 63)[0], 232);
  }

  // An 8x8 mask: columns 0 to 3 are 0 and columns 4 to 7 are 255.
  OwnedImage mask(KVT_FMT_GRAY8, 8, 8, 0, 255);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 4; ++c) mask.px(r, c)[0] = 0;
  }
  OwnedImage big(KVT_FMT_GRAY8, 80, 40);
  ASSERT_EQ(0, kvtResize(&mask.img, &big.img, 2));
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 80; ++c) {
      const uint8_t v = big.px(r, c)[0];
      // At ten times the width, the edge between source columns 3 and 4 lands near column 40.
      // Columns below 30 must stay 0 and from 50 on must stay 255; values in between go unchecked.
      if (c < 30) {
        EXPECT_EQ(v, 0) << r << "," << c;
      } else if (c >= 50) {
        EXPECT_EQ(v, 255) << r << "," << c;
      }
    }
  }
}

// Every refused call returns -1 and leaves the destination as it was.
TEST(KvtCv, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* what;
    int op;  // 0 NV21->RGB, 1 NV21->BGR, 2 RGB->NV21, 3 BGR->NV21, 4 resize
    int src_fmt, sw, sh;
    int dst_fmt, dw, dh;
    int mode;
    int break_what;  // 0 none, 1 NULL src plane 0, 2 NULL src plane 1, 3 NULL dst plane 0,
                     // 4 NULL dst plane 1, 5 short src stride 0, 6 short src chroma stride,
                     // 7 short dst stride 0, 8 short dst chroma stride, 9 NULL src, 10 NULL dst,
                     // 11 negative stride
  };
  const Case cases[] = {
      {"NV21->RGB wrong src format", 0, KVT_FMT_RGB888, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 0},
      {"NV21->RGB wrong dst format", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_BGR888, 8, 8, 2, 0},
      {"NV21->BGR wrong dst format", 1, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 0},
      {"NV21->RGB sizes differ", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 6, 2, 0},
      {"NV21->RGB NULL luma", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 1},
      {"NV21->RGB NULL chroma", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 2},
      {"NV21->RGB short chroma stride, odd width", 0, KVT_FMT_NV21, 7, 8, KVT_FMT_RGB888, 7, 8, 2, 6},
      {"NV21->BGR short dst stride", 1, KVT_FMT_NV21, 8, 8, KVT_FMT_BGR888, 8, 8, 2, 7},
      {"NV21->RGB NULL dst plane", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 3},
      {"NV21->RGB NULL src", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 9},
      {"NV21->RGB NULL dst", 0, KVT_FMT_NV21, 8, 8, KVT_FMT_RGB888, 8, 8, 2, 10},
      {"RGB->NV21 width 0", 2, KVT_FMT_RGB888, 0, 8, KVT_FMT_NV21, 0, 8, 2, 0},
      {"RGB->NV21 height -2", 2, KVT_FMT_RGB888, 8, -2, KVT_FMT_NV21, 8, -2, 2, 0},
      {"RGB->NV21 NULL dst chroma", 2, KVT_FMT_RGB888, 8, 8, KVT_FMT_NV21, 8, 8, 2, 4},
      {"RGB->NV21 short dst chroma", 2, KVT_FMT_RGB888, 8, 8, KVT_FMT_NV21, 8, 8, 2, 8},
      {"BGR->NV21 from RGB", 3, KVT_FMT_RGB888, 8, 8, KVT_FMT_NV21, 8, 8, 2, 0},
      {"BGR->NV21 short src stride", 3, KVT_FMT_BGR888, 8, 8, KVT_FMT_NV21, 8, 8, 2, 5},
      {"BGR->NV21 negative stride", 3, KVT_FMT_BGR888, 8, 8, KVT_FMT_NV21, 8, 8, 2, 11},
      {"resize mode 0", 4, KVT_FMT_GRAY8, 8, 8, KVT_FMT_GRAY8, 4, 4, 0, 0},
      {"resize mode 3", 4, KVT_FMT_GRAY8, 8, 8, KVT_FMT_GRAY8, 4, 4, 3, 0},
      {"resize across formats", 4, KVT_FMT_RGB888, 8, 8, KVT_FMT_BGR888, 4, 4, 2, 0},
      {"resize unknown format 7", 4, 7, 8, 8, 7, 4, 4, 2, 0},
      {"resize NV21 NULL chroma", 4, KVT_FMT_NV21, 8, 8, KVT_FMT_NV21, 4, 4, 2, 2},
      {"resize NV21 short dst chroma", 4, KVT_FMT_NV21, 8, 8, KVT_FMT_NV21, 5, 4, 2, 8},
      {"resize GRAY8 to width 0", 4, KVT_FMT_GRAY8, 8, 8, KVT_FMT_GRAY8, 0, 4, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Format 7 gets a GRAY8-shaped buffer so the fixture can allocate it; the real format field is
    // set afterwards.
    const int sfmt = k.src_fmt == 7 ? KVT_FMT_GRAY8 : k.src_fmt;
    const int dfmt = k.dst_fmt == 7 ? KVT_FMT_GRAY8 : k.dst_fmt;
    // Allocation uses at least 1x1, so zero or negative sizes still own memory. The real sizes are
    // written afterwards, and the fills 99 and 42 make any write visible.
    OwnedImage src(sfmt, std::max(k.sw, 1), std::max(k.sh, 1), 0, 99);
    OwnedImage dst(dfmt, std::max(k.dw, 1), std::max(k.dh, 1), 0, 42);
    src.img.format = k.src_fmt;
    dst.img.format = k.dst_fmt;
    src.img.width = k.sw;
    src.img.height = k.sh;
    dst.img.width = k.dw;
    dst.img.height = k.dh;
    switch (k.break_what) {
      case 1:
        src.img.plane[0] = nullptr;
        break;
      case 2:
        src.img.plane[1] = nullptr;
        break;
      case 3:
        dst.img.plane[0] = nullptr;
        break;
      case 4:
        dst.img.plane[1] = nullptr;
        break;
      case 5:
        src.img.stride[0] -= 1;
        break;
      case 6:
        src.img.stride[1] -= 1;
        break;
      case 7:
        dst.img.stride[0] -= 1;
        break;
      case 8:
        dst.img.stride[1] -= 1;
        break;
      case 11:
        // A negated stride with the same magnitude is still a full row in size, so only its sign
        // can cause the refusal.
        src.img.stride[0] = -src.img.stride[0];
        break;
      default:
        break;
    }
    const kvtImage* s = k.break_what == 9 ? nullptr : &src.img;
    kvtImage* d = k.break_what == 10 ? nullptr : &dst.img;
    // The destination bytes are snapshotted before the call, so a refused call that wrote anything
    // shows up.
    const std::vector<uint8_t> before = dst.bytes;
    int r = 0;
    switch (k.op) {
      case 0:
        r = kvtColorNV21toRGB888u8(s, d);
        break;
      case 1:
        r = kvtColorNV21toBGR888u8(s, d);
        break;
      case 2:
        r = kvtColorRGB888toNV21u8(s, d);
        break;
      case 3:
        r = kvtColorBGR888toNV21u8(s, d);
        break;
      default:
        r = kvtResize(s, d, k.mode);
        break;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(dst.bytes, before);
  }
}

}  // namespace
