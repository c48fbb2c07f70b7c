// Bilinear resize of the gemmlowp backend against a brute-force formula: the
// coordinate tables, the separable blend with its row cache, the vector row
// kernel, the batch split and the requantisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "log_capture.h"
#include "lowp_interp.h"
#include "lowp_interp_kernel.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// The two source indices to blend, and the weight of i1 in 256ths.
struct AxisEntry {
  int i0, i1, w;
  bool operator==(const AxisEntry& o) const { return i0 == o.i0 && i1 == o.i1 && w == o.w; }
};

// Has the backend fill three uint16 tables of out entries each, then zips them so whole tables can
// be compared.
std::vector<AxisEntry> axis(int in, int out, bool align) {
  std::vector<uint16_t> a(out), b(out), w(out);
  lowp_interp_fill_axis(in, out, align, lowp_interp_axis{a.data(), b.data(), w.data()});
  std::vector<AxisEntry> r;
  for (int i = 0; i < out; ++i) r.push_back({a[i], b[i], w[i]});
  return r;
}

// The source position of output i straight from the definition.
AxisEntry reference_axis(int in, int out, bool align, int i) {
  // Output 0 returns before the step is formed, because an aligned axis of extent 1 would divide 0
  // by 0.
  if (i == 0) return {0, in > 1 ? 1 : 0, 0};
  const float step = align ? float(in - 1) / float(out - 1) : float(in) / float(out);
  const float s = float(i) * step;
  const int i0 = static_cast<int>(s);
  // Both the index and the weight truncate. For 4 to 8 aligned, the step is 3/7: i = 1 gives s ≈
  // 0.4286 and w = int(109.7) = 109, and i = 2 gives 219.
  const int w = static_cast<int>((s - float(i0)) * 256.0f);
  // The last source index pairs with itself, so i1 never leaves the input.
  return {i0, i0 < in - 1 ? i0 + 1 : i0, w};
}

TEST(LowpInterpAxis, WorkedTables) {
  using V = std::vector<AxisEntry>;
  EXPECT_EQ(
      axis(4, 8, false),
      (V{{0, 1, 0}, {0, 1, 128}, {1, 2, 0}, {1, 2, 128}, {2, 3, 0}, {2, 3, 128}, {3, 3, 0}, {3, 3, 128}}));
  EXPECT_EQ(
      axis(4, 8, true),
      (V{{0, 1, 0}, {0, 1, 109}, {0, 1, 219}, {1, 2, 73}, {1, 2, 182}, {2, 3, 36}, {2, 3, 146}, {3, 3, 0}}));
  // A step of 3 always lands on whole source positions, so every weight is 0.
  EXPECT_EQ(axis(9, 3, false), (V{{0, 1, 0}, {3, 4, 0}, {6, 7, 0}}));
  EXPECT_EQ(axis(9, 3, true), (V{{0, 1, 0}, {4, 5, 0}, {8, 8, 0}}));
  // Step 5/3: output 1 sits at 1.667, giving w = int(0.667 * 256) = 170.
  EXPECT_EQ(axis(5, 3, false), (V{{0, 1, 0}, {1, 2, 170}, {3, 4, 85}}));
  // An output extent of 1 samples position 0, also where the aligned step is 0/0.
  EXPECT_EQ(axis(7, 1, false), (V{{0, 1, 0}}));
  EXPECT_EQ(axis(7, 1, true), (V{{0, 1, 0}}));
  // An input extent of 1 gives both indices 0 everywhere.
  for (bool align : {false, true})
    for (const AxisEntry& e : axis(1, 5, align)) EXPECT_EQ(e, (AxisEntry{0, 0, e.w}));
}

TEST(LowpInterpAxis, EveryEntryMatchesTheDefinitionAndStaysInside) {
  std::mt19937 rng(5);
  for (int t = 0; t < 400; ++t) {
    const int in = 1 + rng() % 300, out = 1 + rng() % 300;
    const bool align = rng() & 1;
    const auto a = axis(in, out, align);
    for (int i = 0; i < out; ++i) {
      ASSERT_EQ(a[i], reference_axis(in, out, align, i))
          << in << "->" << out << " align " << align << " at " << i;
      ASSERT_LT(a[i].i1, in);
    }
  }
  // The largest extents keep their indices inside the source.
  for (auto [in, out] : {std::pair{65535, 65534}, {65534, 65535}, {2, 65535}, {65535, 2}}) {
    for (bool align : {false, true}) {
      const auto a = axis(in, out, align);
      for (const AxisEntry& e : a) ASSERT_LT(e.i1, in);
    }
  }
}

TEST(LowpInterpRow, VectorBlocksEqualTheScalarRule) {
  std::mt19937 rng(11);
  // Counts on either side of 16 and 32 cover full vector blocks, blocks with a tail, tails alone
  // and the empty row.
  for (int count : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
    for (int w : {0, 1, 127, 128, 255}) {
      std::vector<uint16_t> top(count), bottom(count);
      for (int i = 0; i < count; ++i) {
        top[i] = static_cast<uint16_t>(rng() % 65281);
        // Inputs go up to 65280, which is 255 * 256, the largest horizontal blend; every seventh
        // bottom value takes it.
        bottom[i] = static_cast<uint16_t>(i % 7 == 0 ? 65280 : rng() % 65281);
      }
      // One guard byte past the row must keep its 0xEE.
      std::vector<uint8_t> out(count + 1, 0xEE);
      lowp_interp_row_u8(top.data(), bottom.data(), out.data(), count, w);
      for (int i = 0; i < count; ++i) {
        const int expect = std::min(255, (top[i] * (256 - w) + bottom[i] * w) >> 16);
        ASSERT_EQ(out[i], expect) << "count " << count << " w " << w << " i " << i;
      }
      EXPECT_EQ(out[count], 0xEE);
    }
  }
}

// Brute-force bilinear value of one output element (before requantisation).
int reference_code(const std::vector<uint8_t>& img, int c, int in_h, int in_w, int out_h, int out_w,
                   bool align, int y, int x, int k) {
  const AxisEntry ry = reference_axis(in_h, out_h, align, y);
  const AxisEntry rx = reference_axis(in_w, out_w, align, x);
  auto p = [&](int yy, int xx) { return static_cast<int64_t>(img[(int64_t(yy) * in_w + xx) * c + k]); };
  const int64_t sum = p(ry.i0, rx.i0) * (256 - rx.w) * (256 - ry.w) + p(ry.i0, rx.i1) * rx.w * (256 - ry.w) +
                      p(ry.i1, rx.i0) * (256 - rx.w) * ry.w + p(ry.i1, rx.i1) * rx.w * ry.w;
  return static_cast<int>(sum >> 16);
}

struct InterpFixture : ::testing::Test {
  _workspace_ ws;
  std::mt19937 rng{3};
  // Keeps every tensor made in a test alive until the fixture is destroyed.
  std::vector<std::unique_ptr<_vtensor_>> owned;

  _vtensor_* tensor(int n, int c, int h, int w) {
    owned.emplace_back(new _vtensor_(&ws, n, c, h, w));
    return owned.back().get();
  }
  // Random bytes, stored in `layout`, current quantisation (scale, zp).
  _vtensor_* input(int layout, int n, int c, int h, int w, float scale = 0.05f, int zp = 10) {
    _vtensor_* t = tensor(n, c, h, w);
    t->set_quant(0, 0, scale, zp);
    uint8_t* p = t->u8_data(layout, true);
    for (int i = 0; i < t->count(); ++i) p[i] = static_cast<uint8_t>(rng());
    return t;
  }
  // The requested output quantisation goes in through set_next_quant; later tests read the applied
  // one back from scale and zero_point.
  _vtensor_* output(int n, int c, int h, int w, float scale, int zp) {
    _vtensor_* t = tensor(n, c, h, w);
    t->set_next_quant(0, 0, scale, zp);
    return t;
  }
  // The NHWC image b of a tensor, whatever layout it holds.
  static std::vector<uint8_t> image_nhwc(const _vtensor_* t, int b) {
    std::vector<uint8_t> img(size_t(t->c) * t->h * t->w);
    for (int y = 0; y < t->h; ++y)
      for (int x = 0; x < t->w; ++x)
        for (int k = 0; k < t->c; ++k)
          img[(size_t(y) * t->w + x) * t->c + k] =
              t->host_u8[t->layout == LAYOUT_NHWC ? t->offset_nhwc(b, y, x, k) : t->offset_nchw(b, k, y, x)];
    return img;
  }
};

using LowpInterp = InterpFixture;

TEST_F(LowpInterp, BothEntriesMatchTheFormulaOverRandomSizes) {
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 1 + rng() % 3, c = 1 + rng() % 5;
    const int in_h = 1 + rng() % 12, in_w = 1 + rng() % 40;
    int out_h = 1 + rng() % 24, out_w = 1 + rng() % 50;
    // Equal extents are avoided, because that case copies the input and is tested on its own
    // below.
    if (out_h == in_h && out_w == in_w) ++out_w;
    const bool align = rng() & 1;
    const opp_interp param{align ? 1 : 0};
    // One to four threads across the trials, with the same rng stream for each layout.
    ws.nthread = 1 + trial % 4;
    for (int layout : {LAYOUT_NCHW, LAYOUT_NHWC}) {
      SCOPED_TRACE(::testing::Message()
                   << "layout " << layout << " " << n << "x" << c << "x" << in_h << "x" << in_w << " -> "
                   << out_h << "x" << out_w << " align " << align << " threads " << ws.nthread);
      _vtensor_* in = input(layout, n, c, in_h, in_w);
      _vtensor_* out = output(n, c, out_h, out_w, 0.05f, 10);
      auto entry = layout == LAYOUT_NHWC ? lowp_ops_interp_nhwc : lowp_ops_interp;
      ASSERT_EQ(entry("interp", &ws, in, out, &param), 0);
      // The output keeps the layout of the input.
      ASSERT_EQ(out->layout, layout);
      for (int b = 0; b < n; ++b) {
        const auto src = image_nhwc(in, b);
        const auto dst = image_nhwc(out, b);
        for (int y = 0; y < out_h; ++y)
          for (int x = 0; x < out_w; ++x)
            for (int k = 0; k < c; ++k)
              ASSERT_EQ(dst[(size_t(y) * out_w + x) * c + k],
                        reference_code(src, c, in_h, in_w, out_h, out_w, align, y, x, k))
                  << "b " << b << " y " << y << " x " << x << " k " << k;
      }
    }
  }
}

TEST_F(LowpInterp, BatchSplitGivesTheSameBytesForEveryThreadCount) {
  const opp_interp param{0};
  _vtensor_* in = input(LAYOUT_NHWC, 7, 3, 9, 11);
  std::vector<uint8_t> first;
  // Includes more threads than the 7 batches; every count must give the bytes of the first run.
  for (int threads : {1, 2, 3, 4, 7, 16}) {
    ws.nthread = threads;
    _vtensor_* out = output(7, 3, 20, 17, 0.05f, 10);
    ASSERT_EQ(lowp_ops_interp_nhwc("interp", &ws, in, out, &param), 0);
    std::vector<uint8_t> bytes(out->host_u8, out->host_u8 + out->count());
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << threads;
  }
}

TEST_F(LowpInterp, FlatImagesAndHalfwayBlendsTruncate) {
  const opp_interp param{0};
  _vtensor_* in = tensor(1, 1, 1, 2);
  in->set_quant(0, 0, 0.05f, 10);
  uint8_t* p = in->u8_data(LAYOUT_NCHW, true);
  p[0] = 0;
  p[1] = 255;
  _vtensor_* out = output(1, 1, 2, 4, 0.05f, 10);
  ASSERT_EQ(lowp_ops_interp("interp", &ws, in, out, &param), 0);
  // Across x the step is 0.5: 0, the halfway 127.5 truncated to 127, 255, and 255 again where
  // index 1 pairs with itself. Both rows repeat this because the input has a single row.
  EXPECT_EQ(std::vector<uint8_t>(out->host_u8, out->host_u8 + 8),
            (std::vector<uint8_t>{0, 127, 255, 255, 0, 127, 255, 255}));

  _vtensor_* white = tensor(1, 3, 5, 5);
  white->set_quant(0, 0, 0.05f, 10);
  std::memset(white->u8_data(LAYOUT_NHWC, true), 255, white->count());
  _vtensor_* big = output(1, 3, 13, 7, 0.05f, 10);
  ASSERT_EQ(lowp_ops_interp_nhwc("interp", &ws, white, big, &param), 0);
  // A flat image at the top code has to stay at 255 after any blend.
  EXPECT_TRUE(std::all_of(big->host_u8, big->host_u8 + big->count(), [](uint8_t v) { return v == 255; }));
}

TEST_F(LowpInterp, ZeroPointShiftIsAddedAndSaturates) {
  const opp_interp param{0};
  for (int layout : {LAYOUT_NCHW, LAYOUT_NHWC}) {
    _vtensor_* in = input(layout, 1, 2, 6, 6, 0.05f, 10);
    _vtensor_* plain = output(1, 2, 9, 4, 0.05f, 10);
    _vtensor_* shifted = output(1, 2, 9, 4, 0.05f, 20);
    auto entry = layout == LAYOUT_NHWC ? lowp_ops_interp_nhwc : lowp_ops_interp;
    ASSERT_EQ(entry("a", &ws, in, plain, &param), 0);
    ASSERT_EQ(entry("b", &ws, in, shifted, &param), 0);
    for (int i = 0; i < plain->count(); ++i)
      ASSERT_EQ(shifted->host_u8[i], std::min(255, plain->host_u8[i] + 10)) << i;
    EXPECT_EQ(shifted->zero_point, 20);
    EXPECT_EQ(shifted->scale, 0.05f);
  }
}

TEST_F(LowpInterp, DifferentScalesRequantiseTheCodes) {
  const opp_interp param{1};
  std::uniform_real_distribution<float> scale(0.005f, 0.2f);
  for (int trial = 0; trial < 40; ++trial) {
    const float s_in = scale(rng), s_out = scale(rng);
    // Every fifth trial keeps the input's zero point, so only the scale differs.
    const int z_in = rng() % 256, z_out = trial % 5 == 0 ? z_in : static_cast<int>(rng() % 256);
    _vtensor_* in = input(LAYOUT_NHWC, 1, 3, 5, 7, s_in, z_in);
    // Outputs with the input's own quantisation hold the raw blended codes, which serve as the
    // exact source for the requantised output.
    _vtensor_* codes = output(1, 3, 8, 9, s_in, z_in);
    _vtensor_* out = output(1, 3, 8, 9, s_out, z_out);
    ASSERT_EQ(lowp_ops_interp_nhwc("codes", &ws, in, codes, &param), 0);
    ASSERT_EQ(lowp_ops_interp_nhwc("requant", &ws, in, out, &param), 0);
    for (int i = 0; i < out->count(); ++i) {
      const double real = (codes->host_u8[i] - z_in) * double(s_in);
      const double expect = std::clamp(std::floor(real / s_out + z_out + 0.5), 0.0, 255.0);
      ASSERT_NEAR(out->host_u8[i], expect, 1.0)
          << "s_in " << s_in << " z_in " << z_in << " s_out " << s_out << " z_out " << z_out << " at " << i;
    }
    EXPECT_EQ(out->scale, s_out);
    EXPECT_EQ(out->zero_point, z_out);
  }
}

TEST_F(LowpInterp, EqualSizeCopiesTheInputWithItsQuantisation) {
  const opp_interp param{0};
  _vtensor_* in = input(LAYOUT_NHWC, 2, 3, 4, 5, 0.1f, 7);
  _vtensor_* out = output(2, 3, 4, 5, 0.3f, 99);
  ASSERT_EQ(lowp_ops_interp_nhwc("same", &ws, in, out, &param), 0);
  EXPECT_EQ(0, std::memcmp(out->host_u8, in->host_u8, in->count()));
  // Equal extents copy the bytes and take over the input's 0.1 and 7, not the 0.3 and 99 asked
  // for.
  EXPECT_EQ(out->scale, 0.1f);
  EXPECT_EQ(out->zero_point, 7);
}

TEST_F(LowpInterp, BadCallsFailWithoutWritingAndTheSetUpPassOnlyCounts) {
  LogCapture log;
  const opp_interp param{0};
  _vtensor_* in = input(LAYOUT_NHWC, 1, 3, 4, 4);
  struct Case {
    const char* what;
    _vtensor_* out;
    const opp_interp* p;
  };
  // Width 65536 is one more than the largest extent the axis tables were tested with.
  std::vector<Case> cases = {
      {"channels", output(1, 2, 8, 8, 0.05f, 10), &param},
      {"batch", output(2, 3, 8, 8, 0.05f, 10), &param},
      {"no param", output(1, 3, 8, 8, 0.05f, 10), nullptr},
      {"too wide", output(1, 3, 2, 65536, 0.05f, 10), &param},
      {"zero scale", output(1, 3, 8, 8, 0.0f, 10), &param},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* p = c.out->u8_data(LAYOUT_NHWC, true);
    // The 0xA5 fill shows that a refused call leaves the output bytes untouched.
    std::memset(p, 0xA5, c.out->count());
    const float scale_before = c.out->scale;
    EXPECT_EQ(lowp_ops_interp_nhwc("bad", &ws, in, c.out, c.p), ERR_LOWP_PARAM);
    EXPECT_TRUE(std::all_of(p, p + c.out->count(), [](uint8_t v) { return v == 0xA5; }));
    EXPECT_EQ(c.out->scale, scale_before);
  }
  // Passing the same tensor as input and output is refused too.
  EXPECT_EQ(lowp_ops_interp("bad", &ws, in, in, &param), ERR_LOWP_PARAM);
  // Five refused cases plus the same-tensor call give at least six log lines that name "bad".
  EXPECT_GE(log.count("bad"), 6);

  _vtensor_* out = output(1, 3, 8, 8, 0.05f, 10);
  // With prepare_run set, both entries return 0 and each advances call_index by one, but the
  // output's kind stays 0.
  ws.prepare_run = true;
  const int before = ws.call_index;
  EXPECT_EQ(lowp_ops_interp_nhwc("setup", &ws, in, out, &param), 0);
  EXPECT_EQ(lowp_ops_interp("setup", &ws, in, out, &param), 0);
  EXPECT_EQ(ws.call_index, before + 2);
  EXPECT_EQ(out->kind, 0);
  ws.prepare_run = false;

  // A zero batch succeeds without setting the output's kind.
  _vtensor_* empty_in = tensor(0, 3, 4, 4);
  _vtensor_* empty_out = output(0, 3, 8, 8, 0.05f, 10);
  EXPECT_EQ(lowp_ops_interp_nhwc("empty", &ws, empty_in, empty_out, &param), 0);
  EXPECT_EQ(empty_out->kind, 0);
}

}  // namespace
