// im2col / col2im against plain definitions: every tap of the column matrix,
// and col2im's sequential scan with a clamp after every update.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "im2col.h"
#include "random_fill.h"

namespace {

using testsupport::random_values;

struct Geo {
  int ch, H, W, kh, kw, dh, dw, pt, pl, pb, pr, sh, sw;
  int OH() const { return (H + pt + pb - ((kh - 1) * dh + 1)) / sh + 1; }
  int OW() const { return (W + pl + pr - ((kw - 1) * dw + 1)) / sw + 1; }
  bool valid() const { return H + pt + pb >= (kh - 1) * dh + 1 && W + pl + pr >= (kw - 1) * dw + 1; }
  size_t image_size() const { return static_cast<size_t>(ch) * H * W; }
  size_t col_size() const { return static_cast<size_t>(ch) * kh * kw * OH() * OW(); }
};

std::ostream& operator<<(std::ostream& os, const Geo& g) {
  return os << "ch=" << g.ch << " H=" << g.H << " W=" << g.W << " k=" << g.kh << "x" << g.kw << " d=" << g.dh
            << "," << g.dw << " pad(t,l,b,r)=" << g.pt << "," << g.pl << "," << g.pb << "," << g.pr
            << " s=" << g.sh << "," << g.sw;
}

// Image index of tap (kr, kc) of grid point (oy, ox), or -1 when outside.
long tap_index(const Geo& g, bool nhwc, int c, int oy, int ox, int kr, int kc) {
  const int iy = oy * g.sh - g.pt + kr * g.dh;
  const int ix = ox * g.sw - g.pl + kc * g.dw;
  if (iy < 0 || iy >= g.H || ix < 0 || ix >= g.W) return -1;
  return nhwc ? (static_cast<long>(iy) * g.W + ix) * g.ch + c : (static_cast<long>(c) * g.H + iy) * g.W + ix;
}

// Column-matrix index of that tap in the layout's form.
size_t col_index(const Geo& g, bool nhwc, int c, int oy, int ox, int kr, int kc) {
  const size_t OH = g.OH(), OW = g.OW();
  if (nhwc) return ((static_cast<size_t>(oy) * OW + ox) * g.kh * g.kw + kr * g.kw + kc) * g.ch + c;
  return ((static_cast<size_t>(c) * g.kh + kr) * g.kw + kc) * OH * OW + oy * OW + ox;
}

template <typename T>
std::vector<T> naive_im2col(const std::vector<T>& img, const Geo& g, bool nhwc, T pad) {
  std::vector<T> col(g.col_size());
  for (int c = 0; c < g.ch; ++c)
    for (int oy = 0; oy < g.OH(); ++oy)
      for (int ox = 0; ox < g.OW(); ++ox)
        for (int kr = 0; kr < g.kh; ++kr)
          for (int kc = 0; kc < g.kw; ++kc) {
            const long t = tap_index(g, nhwc, c, oy, ox, kr, kc);
            col[col_index(g, nhwc, c, oy, ox, kr, kc)] = t < 0 ? pad : img[t];
          }
  return col;
}

// Sequential col2im in the documented scan order; clamp only for uint8.
template <typename T>
std::vector<T> naive_col2im(const std::vector<T>& col, const Geo& g, bool nhwc, T start) {
  std::vector<T> img(g.image_size(), start);
  auto visit = [&](int c, int oy, int ox, int kr, int kc) {
    const long t = tap_index(g, nhwc, c, oy, ox, kr, kc);
    if (t < 0) return;
    const T e = col[col_index(g, nhwc, c, oy, ox, kr, kc)];
    if constexpr (std::is_same_v<T, uint8_t>) {
      const int v = img[t] + e - start;
      img[t] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    } else {
      img[t] += e;
    }
  };
  if (nhwc) {
    for (int oy = 0; oy < g.OH(); ++oy)
      for (int ox = 0; ox < g.OW(); ++ox)
        for (int kr = 0; kr < g.kh; ++kr)
          for (int kc = 0; kc < g.kw; ++kc)
            for (int c = 0; c < g.ch; ++c) visit(c, oy, ox, kr, kc);
  } else {
    for (int c = 0; c < g.ch; ++c)
      for (int kr = 0; kr < g.kh; ++kr)
        for (int kc = 0; kc < g.kw; ++kc)
          for (int oy = 0; oy < g.OH(); ++oy)
            for (int ox = 0; ox < g.OW(); ++ox) visit(c, oy, ox, kr, kc);
  }
  return img;
}

Geo random_geo(std::mt19937& rng, int max_w, int max_stride, bool dilation) {
  auto r = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (;;) {
    Geo g{r(1, 4),
          r(1, 12),
          r(1, max_w),
          r(1, 4),
          r(1, 4),
          dilation ? r(1, 3) : 1,
          dilation ? r(1, 3) : 1,
          r(0, 3),
          r(0, 3),
          r(0, 3),
          r(0, 3),
          r(1, max_stride),
          r(1, max_stride)};
    if (r(0, 3) == 0) {  // symmetric pads often, as real layers have them
      g.pb = g.pt;
      g.pr = g.pl;
    }
    if (g.valid()) return g;
  }
}

// The kernels' record for a test geometry, with the complete grid.
conv_geometry geometry(const Geo& g) {
  return conv_geometry_grid(g.ch, g.H, g.W, g.kh, g.kw, g.dh, g.dw, g.pt, g.pl, g.pb, g.pr, g.sh, g.sw);
}

TEST(Im2col, EveryMemberMatchesDefinition) {
  std::mt19937 rng(1234);
  for (int it = 0; it < 400; ++it) {
    const Geo g = random_geo(rng, 20, 4, true);
    SCOPED_TRACE(::testing::Message() << g);
    const auto u8 = random_values<uint8_t>(rng, g.image_size());
    const auto f32 = random_values<float>(rng, g.image_size());
    const auto f16 = random_values<uint16_t>(rng, g.image_size());
    const uint8_t pad8 = static_cast<uint8_t>(rng());
    const uint16_t pad16 = 0xBEEF;
    // Exact-size outputs so that AddressSanitizer sees any overrun.
    std::vector<uint8_t> c8(g.col_size());
    std::vector<float> cf(g.col_size());
    std::vector<uint16_t> c16(g.col_size());

    im2col_u8_nchw(u8.data(), geometry(g), c8.data(), pad8);
    EXPECT_EQ(c8, naive_im2col(u8, g, false, pad8));
    im2col_u8_nhwc(u8.data(), geometry(g), c8.data(), pad8);
    EXPECT_EQ(c8, naive_im2col(u8, g, true, pad8));
    im2col_f32_nchw(f32.data(), geometry(g), cf.data());
    EXPECT_EQ(cf, naive_im2col(f32, g, false, 0.0f));
    im2col_f32_nhwc(f32.data(), geometry(g), cf.data());
    EXPECT_EQ(cf, naive_im2col(f32, g, true, 0.0f));
    im2col_f16_nchw(f16.data(), geometry(g), c16.data(), pad16);
    EXPECT_EQ(c16, naive_im2col(f16, g, false, pad16));
    if (HasFailure()) return;
  }
}

TEST(Im2col, PaddedThreeByThreeExample) {
  std::vector<uint8_t> a(16);
  for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(10 + i);
  const Geo g{1, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<uint8_t> col(g.col_size());
  im2col_u8_nchw(a.data(), geometry(g), col.data(), 7);
  const std::vector<uint8_t> row0(col.begin(), col.begin() + 16);
  EXPECT_EQ(row0, (std::vector<uint8_t>{7, 7, 7, 7, 7, 10, 11, 12, 7, 14, 15, 16, 7, 18, 19, 20}));
}

TEST(Im2col, RowsWriteExactlyTheirPartOfTheMatrix) {
  std::mt19937 rng(99);
  for (int it = 0; it < 300; ++it) {
    Geo g = random_geo(rng, 16, 4, false);
    if (it % 2 == 0) {  // the pads real layers have: smaller than the kernel
      g.pt = std::min(g.pt, g.kh - 1);
      g.pb = std::min(g.pb, g.kh - 1);
      g.pl = std::min(g.pl, g.kw - 1);
      g.pr = std::min(g.pr, g.kw - 1);
    }
    if (!g.valid()) continue;
    SCOPED_TRACE(::testing::Message() << g);
    const auto img = random_values<uint8_t>(rng, g.image_size());
    const auto full = naive_im2col(img, g, true, uint8_t{3});
    // Ranges may reach past the grid; only rows [a, min(b, OH)) are written.
    const int a = std::uniform_int_distribution<int>(0, g.OH())(rng);
    const int b = std::uniform_int_distribution<int>(a, g.OH() + 2)(rng);
    std::vector<uint8_t> col(g.col_size(), 0xA5);
    im2col_u8_nhwc_rows(img.data(), geometry(g), a, b, col.data(), 3);
    const size_t row = static_cast<size_t>(g.OW()) * g.kh * g.kw * g.ch;
    for (size_t i = 0; i < col.size(); ++i) {
      const size_t oy = i / row;
      const uint8_t want = (oy >= static_cast<size_t>(a) && oy < static_cast<size_t>(b)) ? full[i] : 0xA5;
      ASSERT_EQ(col[i], want) << "element " << i << " rows [" << a << "," << b << ")";
    }
  }
}

TEST(Col2im, MatchesSequentialClampedScan) {
  std::mt19937 rng(4321);
  for (int it = 0; it < 500; ++it) {
    // Wide rows and strides up to 5 so that the 8-lane steps of the NCHW
    // form are taken and also refused (sw 5, row ends, OW % 8 != 0).
    const Geo g = random_geo(rng, 70, 5, it % 3 == 0);
    SCOPED_TRACE(::testing::Message() << g);
    const uint8_t zp = static_cast<uint8_t>(rng());
    const auto c8 = random_values<uint8_t>(rng, g.col_size());
    const auto cf = random_values<float>(rng, g.col_size());
    std::vector<uint8_t> i8(g.image_size());
    std::vector<float> fi(g.image_size());

    col2im_u8_nchw(nullptr, c8.data(), geometry(g), i8.data(), zp);
    EXPECT_EQ(i8, naive_col2im(c8, g, false, zp));
    col2im_u8_nhwc(c8.data(), geometry(g), i8.data(), zp);
    EXPECT_EQ(i8, naive_col2im(c8, g, true, zp));
    col2im_f32_nchw(cf.data(), geometry(g), fi.data());
    EXPECT_EQ(fi, naive_col2im(cf, g, false, 0.0f));
    col2im_f32_nhwc(cf.data(), geometry(g), fi.data());
    EXPECT_EQ(fi, naive_col2im(cf, g, true, 0.0f));
    if (HasFailure()) return;
  }
}

// Sums that fall below 0 or pass 255 inside 8-lane steps: a 1x3 kernel with
// symmetric pads on rows wide enough for several 8-wide steps per grid row.
TEST(Col2im, EightLaneStepsSaturateBothWays) {
  for (int sw = 1; sw <= 4; ++sw) {
    SCOPED_TRACE(sw);
    const Geo g{1, 2, 8 * sw * 3 + 5, 1, 3, 1, 1, 0, 1, 0, 1, 1, sw};
    std::vector<uint8_t> col(g.col_size());
    for (size_t i = 0; i < col.size(); ++i) col[i] = (i % 3 == 0) ? 0 : (i % 3 == 1 ? 255 : 130);
    std::vector<uint8_t> img(g.image_size());
    col2im_u8_nchw(nullptr, col.data(), geometry(g), img.data(), 128);
    EXPECT_EQ(img, naive_col2im(col, g, false, uint8_t{128}));
  }
}

// Three contributions reach image element 0 through kernel columns 0, 1, 2
// (W = 1, pads 2 and 2); their order decides the clamped result.
TEST(Col2im, ClampAfterEveryUpdateMakesOrderMatter) {
  const Geo g{1, 1, 1, 1, 3, 1, 1, 0, 2, 0, 2, 1, 1};
  ASSERT_EQ(g.OW(), 3);
  struct Case {
    uint8_t first, second, third, want;
  } cases[] = {{200, 250, 0, 127}, {0, 200, 250, 194}};
  for (const Case& k : cases) {
    // NCHW scan: (kc 0, ox 2), (kc 1, ox 1), (kc 2, ox 0). Outside taps hold
    // 255 and must be skipped.
    std::vector<uint8_t> col(9, 255);
    col[0 * 3 + 2] = k.first;
    col[1 * 3 + 1] = k.second;
    col[2 * 3 + 0] = k.third;
    uint8_t img = 0;
    col2im_u8_nchw(nullptr, col.data(), geometry(g), &img, 128);
    EXPECT_EQ(img, k.want);
    // NHWC scan: (ox 0, kc 2), (ox 1, kc 1), (ox 2, kc 0).
    std::vector<uint8_t> coln(9, 255);
    coln[0 * 3 + 2] = k.first;
    coln[1 * 3 + 1] = k.second;
    coln[2 * 3 + 0] = k.third;
    col2im_u8_nhwc(coln.data(), geometry(g), &img, 128);
    EXPECT_EQ(img, k.want);
  }
}

TEST(Col2im, UncoveredElementsKeepStartValue) {
  // Stride 3 with a 2x2 kernel leaves every third row and column uncovered.
  const Geo g{2, 8, 8, 2, 2, 1, 1, 0, 0, 0, 0, 3, 3};
  std::vector<uint8_t> col(g.col_size(), 200);
  std::vector<uint8_t> img(g.image_size(), 0);
  col2im_u8_nchw(nullptr, col.data(), geometry(g), img.data(), 90);
  std::vector<float> colf(g.col_size(), 1.5f);
  std::vector<float> imgf(g.image_size(), -1.0f);
  col2im_f32_nhwc(colf.data(), geometry(g), imgf.data());
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool covered = y % 3 != 2 && x % 3 != 2;
        EXPECT_EQ(img[(c * 8 + y) * 8 + x], covered ? 200 : 90) << c << "," << y << "," << x;
        EXPECT_EQ(imgf[(y * 8 + x) * 2 + c], covered ? 1.5f : 0.0f) << c << "," << y << "," << x;
      }
}

// Geometry without output, or with strides, dilations or pads out of range,
// is refused: nothing is written and nothing loops.
TEST(Im2col, RefusesGeometryWithoutOutput) {
  const Geo bad[] = {
      {1, 4, 4, 5, 1, 1, 1, 0, 0, 0, 0, 1, 1},        // kernel taller than the image
      {1, 4, 4, 2, 2, 4, 1, 0, 0, 0, 0, 1, 1},        // dilated kernel too tall
      {1, 4, 4, 2, 2, 1, 1, 0, 0, 0, 0, 0, 1},        // stride 0
      {1, 4, 4, 2, 2, 1, 1, 0, 0, 0, 0, 1, -2},       // negative stride
      {1, 4, 4, 2, 2, 0, 1, 0, 0, 0, 0, 1, 1},        // dilation 0
      {1, 4, 4, 2, 2, 1, 1, -1, 0, 0, 0, 1, 1},       // negative pad
      {0, 4, 4, 2, 2, 1, 1, 0, 0, 0, 0, 1, 1},        // no channels
      {1, INT_MAX, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1},  // grid height past the int range
      {1, 1, INT_MAX, 1, 1, 1, 1, 0, 0, 0, 2, 1, 1},  // grid width past the int range
  };
  for (const Geo& g : bad) {
    SCOPED_TRACE(::testing::Message() << g);
    EXPECT_FALSE(im2col_geometry_ok(geometry(g)));
    std::vector<uint8_t> img(64, 9), col(64, 0xA5);
    im2col_u8_nchw(img.data(), geometry(g), col.data(), 1);
    im2col_u8_nhwc(img.data(), geometry(g), col.data(), 1);
    EXPECT_EQ(col, std::vector<uint8_t>(64, 0xA5));
    if (g.dh == 1 && g.dw == 1) im2col_u8_nhwc_rows(img.data(), geometry(g), 0, 1, col.data(), 1);
    EXPECT_EQ(col, std::vector<uint8_t>(64, 0xA5));
    col2im_u8_nchw(nullptr, col.data(), geometry(g), img.data(), 1);
    col2im_u8_nhwc(col.data(), geometry(g), img.data(), 1);
    EXPECT_EQ(img, std::vector<uint8_t>(64, 9));
  }
  const conv_geometry g = conv_geometry_grid(3, 5, 7, 3, 3, 1, 2, 1, 0, 1, 2, 2, 1);
  EXPECT_TRUE(im2col_geometry_ok(g));
  EXPECT_EQ(g.out_h, 3);  // (5 + 2 - 3) / 2 + 1
  EXPECT_EQ(g.out_w, 5);  // (7 + 2 - 5) / 1 + 1
}

}  // namespace
