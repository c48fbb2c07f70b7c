// Shared uint8 layout operators against naive index formulas, in both layouts.
#include <android/log.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "log_capture.h"
#include "opp_params.h"
#include "qlayout_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// Both storage orders, for tests whose operators exist in both variants.
constexpr int kLayouts[] = {LAYOUT_NCHW, LAYOUT_NHWC};

// Tensors live in owned until the fixture is destroyed, so raw pointers handed to operators stay
// valid for the whole test; the fixed seed makes the random data repeat from run to run.
class QLayout : public ::testing::Test {
 protected:
  _workspace_ ws;
  std::mt19937 rng{77};
  std::vector<std::unique_ptr<_vtensor_>> owned;

  // A uint8 tensor of the shape in `layout`, filled with random bytes.
  _vtensor_* input(int layout, int n, int c, int h, int w) {
    _vtensor_* t = tensor(n, c, h, w);
    t->set_quant(0.0f, 255.0f, 1.0f, 0);
    // Host storage laid out in layout is obtained and every one of its count() bytes is filled.
    uint8_t* p = t->u8_data(layout, true);
    for (int i = 0; i < t->count(); ++i) p[i] = static_cast<uint8_t>(rng());
    return t;
  }
  // A fresh output: shape only, no storage.
  _vtensor_* tensor(int n, int c, int h, int w) {
    // No storage is requested here; SetupPassOnlyCounts relies on such a tensor still having kind
    // 0 after an operator call.
    owned.emplace_back(new _vtensor_(&ws, n, c, h, w));
    return owned.back().get();
  }
  // An output already holding 0xA5 everywhere, to see that nothing is written.
  _vtensor_* sentinel(int layout, int n, int c, int h, int w) {
    _vtensor_* t = tensor(n, c, h, w);
    uint8_t* p = t->u8_data(layout, true);
    // The 0xA5 pattern lets untouched tell whether an operator wrote any byte.
    std::fill(p, p + t->count(), 0xA5);
    return t;
  }
};

uint8_t at(const _vtensor_* t, int layout, int b, int k, int y, int x) {
  // Reads by logical (batch, channel, row, column) whatever the storage order, so each check below
  // is one formula for both layouts; note offset_nhwc takes the channel last.
  const int i = layout == LAYOUT_NHWC ? t->offset_nhwc(b, y, x, k) : t->offset_nchw(b, k, y, x);
  return t->host_u8[i];
}

// Looks at raw host_u8 bytes across count(), independent of layout.
bool untouched(const _vtensor_* t) {
  for (int i = 0; i < t->count(); ++i)
    if (t->host_u8[i] != 0xA5) return false;
  return true;
}

template <typename F>
void for_each(const _vtensor_* t, F f) {
  // Visits every element of t's own dimensions, in batch, channel, row, column order.
  for (int b = 0; b < t->n; ++b)
    for (int k = 0; k < t->c; ++k)
      for (int y = 0; y < t->h; ++y)
        for (int x = 0; x < t->w; ++x) f(b, k, y, x);
}

TEST_F(QLayout, SpaceToDepthAndBackFollowTheFormulas) {
  // Only the NHWC variant is exercised; the NCHW forms are covered by the placeholder test below.
  for (int L : {LAYOUT_NHWC}) {
    for (int s : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "layout " << L << " block " << s);
      // h and w are multiples of s so blocks tile exactly; s = 1 makes space2depth an identity of
      // the same shape.
      const int n = 2, c = 3, h = 2 * s, w = 3 * s;
      _vtensor_* in = input(L, n, c, h, w);
      _vtensor_* deep = tensor(n, c * s * s, h / s, w / s);
      _vtensor_* back = tensor(n, c, h, w);
      const opp_spacedepth p{s, 0};
      ASSERT_EQ(common_ops_space2depth_q_nhwc("s2d", &ws, in, deep, &p), 0);
      EXPECT_EQ(deep->kind, KIND_HOST_U8);
      EXPECT_EQ(deep->layout, L);
      for_each(in, [&](int b, int k, int y, int x) {
        // Element (y, x) of channel k lands at (y/s, x/s) in channel (i*s + j)*c + k: block offset
        // major, input channel minor. Example, s = 2, c = 3: y = 3, x = 2, k = 1 gives i = 1, j =
        // 0 and channel 2*3 + 1 = 7 at (1, 1).
        const int i = y % s, j = x % s;
        ASSERT_EQ(at(deep, L, b, (i * s + j) * c + k, y / s, x / s), at(in, L, b, k, y, x));
      });
      // depth2space with the same block must invert space2depth exactly, byte for byte.
      ASSERT_EQ(common_ops_depth2space_q_nhwc("d2s", &ws, deep, back, &p), 0);
      for_each(
          in, [&](int b, int k, int y, int x) { ASSERT_EQ(at(back, L, b, k, y, x), at(in, L, b, k, y, x)); });
    }
  }
}

// The planar forms are placeholders: one ERROR line, a failure code, and an
// output that keeps its storage, kind and layout, even for a fitting shape.
TEST_F(QLayout, PlanarSpaceDepthArePlaceholders) {
  const opp_spacedepth p{2, 0};
  for (auto op : {common_ops_space2depth_q_nchw, common_ops_depth2space_q_nchw}) {
    const bool to_depth = op == common_ops_space2depth_q_nchw;
    // Shapes are chosen to fit block 2: 2 channels of 4x4 against 8 channels of 2x2.
    _vtensor_* in = to_depth ? input(LAYOUT_NCHW, 1, 2, 4, 4) : input(LAYOUT_NCHW, 1, 8, 2, 2);
    _vtensor_* fresh = to_depth ? tensor(1, 8, 2, 2) : tensor(1, 2, 4, 4);
    // The held output already owns NHWC storage, so the check covers keeping an existing pointer,
    // kind, layout and contents.
    _vtensor_* held = to_depth ? sentinel(LAYOUT_NHWC, 1, 8, 2, 2) : sentinel(LAYOUT_NHWC, 1, 2, 4, 4);
    for (_vtensor_* out : {fresh, held}) {
      SCOPED_TRACE(::testing::Message() << (to_depth ? "space2depth" : "depth2space")
                                        << (out == fresh ? " fresh output" : " held output"));
      // Snapshot before the call, to compare after it.
      const int kind = out->kind, layout = out->layout, calls = ws.call_index;
      const uint8_t* storage = out->host_u8;
      LogCapture log;
      EXPECT_EQ(op("l", &ws, in, out, &p), ERR_COMMON_PARAM);
      // The call is counted even though it fails.
      EXPECT_EQ(ws.call_index, calls + 1);
      EXPECT_EQ(log.count("Please implement function", ANDROID_LOG_ERROR), 1) << log.dump();
      EXPECT_EQ(log.entries().size(), 1u) << log.dump();
      EXPECT_EQ(out->kind, kind);
      EXPECT_EQ(out->layout, layout);
      EXPECT_EQ(out->host_u8, storage);
      if (out == held) {
        EXPECT_TRUE(untouched(out));
      }
      // The input is not converted to another layout by the failing call.
      EXPECT_EQ(in->layout, LAYOUT_NCHW);
    }
  }
}

TEST_F(QLayout, PadFillsBorderWithOutputZeroPoint) {
  for (int L : kLayouts) {
    for (int it = 0; it < 12; ++it) {
      std::uniform_int_distribution<int> pd(0, 2);
      opp_pad p{pd(rng), pd(rng), pd(rng), pd(rng), pd(rng), pd(rng), pd(rng), pd(rng)};
      // The first two iterations are fixed, no padding at all and one leading channel; the rest
      // draw 0 to 2 on each of the eight sides.
      if (it == 0) p = opp_pad{0, 0, 0, 0, 0, 0, 0, 0};
      if (it == 1) p = opp_pad{0, 1, 0, 0, 0, 0, 0, 0};  // one channel before three
      SCOPED_TRACE(::testing::Message() << "layout " << L << " case " << it);
      _vtensor_* in = input(L, 2, 3, 4, 5);
      _vtensor_* out = tensor(2 + p.pad_n_before + p.pad_n_after, 3 + p.pad_c_before + p.pad_c_after,
                              4 + p.pad_h_before + p.pad_h_after, 5 + p.pad_w_before + p.pad_w_after);
      // Output zero point 128: border bytes must be 128, the output's zero point, not 0.
      out->set_next_quant(-1.0f, 1.0f, 2.0f / 255, 128);
      auto op = L == LAYOUT_NHWC ? common_ops_pad_q_nhwc : common_ops_pad_q_nchw;
      ASSERT_EQ(op("pad", &ws, in, out, &p), 0);
      for_each(out, [&](int b, int k, int y, int x) {
        // Output coordinates are mapped back by the leading pads; any that fall outside the
        // 2x3x4x5 input must hold the border value.
        const int ib = b - p.pad_n_before, ik = k - p.pad_c_before, iy = y - p.pad_h_before,
                  ix = x - p.pad_w_before;
        const bool inside = ib >= 0 && ib < 2 && ik >= 0 && ik < 3 && iy >= 0 && iy < 4 && ix >= 0 && ix < 5;
        ASSERT_EQ(at(out, L, b, k, y, x), inside ? at(in, L, ib, ik, iy, ix) : 128)
            << b << "," << k << "," << y << "," << x;
      });
    }
  }
}

TEST_F(QLayout, ShuffleTransposesTheGroupGrid) {
  for (int L : kLayouts) {
    for (int g : {1, 2, 3, 6}) {
      SCOPED_TRACE(::testing::Message() << "layout " << L << " group " << g);
      _vtensor_* in = input(L, 2, 6, 3, 4);
      _vtensor_* out = tensor(2, 6, 3, 4);
      auto op = L == LAYOUT_NHWC ? common_ops_shufflechannel_q_nhwc : common_ops_shufflechannel_q_nchw;
      ASSERT_EQ(op("shuffle", &ws, in, out, g), 0);
      // q is the number of channels per group. Output channel k = j*g + i reads input channel i*q
      // + j. Example, g = 2, q = 3: k = 3 gives j = 1, i = 1, input channel 4. g = 1 and g = 6 are
      // both identities.
      const int q = 6 / g;
      for_each(out, [&](int b, int k, int y, int x) {
        const int j = k / g, i = k % g;  // output channel j*g + i
        ASSERT_EQ(at(out, L, b, k, y, x), at(in, L, b, i * q + j, y, x));
      });
    }
  }
}

TEST_F(QLayout, SplitGivesConsecutiveSlabsAlongEachAxis) {
  // Input dims (4, 5, 6, 7); extents along each axis leave a remainder unused.
  const std::vector<std::vector<int>> extents = {{1, 2}, {1, 2, 2}, {3, 2}, {2, 2, 2}};
  for (int L : kLayouts) {
    for (int axis = 0; axis < 4; ++axis) {
      SCOPED_TRACE(::testing::Message() << "layout " << L << " axis " << axis);
      _vtensor_* in = input(L, 4, 5, 6, 7);
      std::vector<_vtensor_*> outs;
      for (int e : extents[axis]) {
        int d[4] = {4, 5, 6, 7};
        // Each output equals the input's shape except along axis, where it takes its own extent.
        d[axis] = e;
        outs.push_back(tensor(d[0], d[1], d[2], d[3]));
      }
      auto op = L == LAYOUT_NHWC ? common_ops_tensorflow_split_q_nhwc : common_ops_tensorflow_split_q_nchw;
      ASSERT_EQ(op("split", &ws, in, outs, axis), 0);
      int start = 0;
      for (_vtensor_* o : outs) {
        for_each(o, [&](int b, int k, int y, int x) {
          int idx[4] = {b, k, y, x};
          // An output reads the input shifted along axis by the sum of the extents before it, so
          // the slabs are consecutive from index 0.
          idx[axis] += start;
          ASSERT_EQ(at(o, L, b, k, y, x), at(in, L, idx[0], idx[1], idx[2], idx[3]));
        });
        // Advance by this output's extent along the split axis.
        start += axis == 0 ? o->n : axis == 1 ? o->c : axis == 2 ? o->h : o->w;
      }
    }
  }
  // No outputs: the input is only converted to the variant's layout.
  _vtensor_* in = input(LAYOUT_NCHW, 1, 2, 3, 4);
  std::vector<_vtensor_*> none;
  // With an empty output list the call still succeeds and still converts the NCHW input to NHWC.
  EXPECT_EQ(common_ops_tensorflow_split_q_nhwc("split", &ws, in, none, 1), 0);
  EXPECT_EQ(in->layout, LAYOUT_NHWC);
}

// Parameters and shapes that do not fit are refused before anything is
// written: the error code, one ERROR line, the output untouched.
TEST_F(QLayout, MisfitsAreRefusedWithoutWriting) {
  const int L = LAYOUT_NHWC;
  // s0 has block 0, which must be refused, not divided by.
  const opp_spacedepth s2{2, 0}, s3{3, 0}, s0{0, 0};
  const opp_pad pad1{0, 0, 1, 1, 0, 0, 1, 1};
  struct Case {
    const char* what;
    std::function<int(_vtensor_* in, _vtensor_* out)> run;
    // Fitting shapes for a 1x4x4x4 input would be 1x1x8x8 for depth2space with block 2 and
    // 1x16x2x2 for space2depth; 4 channels are not divisible by 3*3.
    int on, oc, oh, ow;  // output dims; the input is 1x4x4x4
  } cases[] = {
      {"d2s output width wrong",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_depth2space_q_nhwc("l", &ws, i, o, &s2); }, 1, 1,
       8, 4},
      {"d2s channels not divisible",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_depth2space_q_nhwc("l", &ws, i, o, &s3); }, 1, 1,
       12, 12},
      {"d2s block 0",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_depth2space_q_nhwc("l", &ws, i, o, &s0); }, 1, 4,
       4, 4},
      {"s2d output too large",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_space2depth_q_nhwc("l", &ws, i, o, &s2); }, 1, 16,
       4, 4},
      {"pad output too small",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_pad_q_nhwc("l", &ws, i, o, &pad1); }, 1, 4, 5, 5},
      {"pad output of input size",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_pad_q_nchw("l", &ws, i, o, &pad1); }, 1, 4, 4, 4},
      {"shuffle output of other shape",
       [&](_vtensor_* i, _vtensor_* o) { return common_ops_shufflechannel_q_nhwc("l", &ws, i, o, 2); }, 1, 4,
       4, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    _vtensor_* in = input(L, 1, 4, 4, 4);
    // Sentinel storage lets the check prove nothing was written before the refusal.
    _vtensor_* out = sentinel(L, k.on, k.oc, k.oh, k.ow);
    LogCapture log;
    EXPECT_EQ(k.run(in, out), ERR_COMMON_PARAM);
    // Exactly one ERROR line is required, whatever its text.
    EXPECT_EQ(log.count("", ANDROID_LOG_ERROR), 1) << log.dump();
    EXPECT_TRUE(untouched(out));
  }
}

TEST_F(QLayout, ShuffleGroupErrors) {
  struct Case {
    int group, chs, q;
  } cases[] = {{0, 6, 0}, {4, 6, 1}, {-2, 6, -3}, {-1, 6, -6}};
  for (int L : kLayouts) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << "layout " << L << " group " << k.group);
      _vtensor_* in = input(L, 1, k.chs, 2, 2);
      _vtensor_* out = sentinel(L, 1, k.chs, 2, 2);
      LogCapture log;
      auto op = L == LAYOUT_NHWC ? common_ops_shufflechannel_q_nhwc : common_ops_shufflechannel_q_nchw;
      // The literal is unsigned; it is cast to int to compare with the operator's int result.
      EXPECT_EQ(op("l", &ws, in, out, k.group), static_cast<int>(0xF0005003));
      const std::string want = "group_column = " + std::to_string(k.q) +
                               ", group_row = " + std::to_string(k.group) +
                               ", chs = " + std::to_string(k.chs);
      EXPECT_TRUE(log.contains(want, ANDROID_LOG_ERROR)) << log.dump();
      EXPECT_TRUE(untouched(out));
    }
  }
}

TEST_F(QLayout, SplitMisfits) {
  struct Case {
    const char* what;
    int axis;
    std::vector<std::array<int, 4>> outs;
  } cases[] = {
      {"extents exceed the input", 1, {{1, 3, 2, 2}, {1, 3, 2, 2}}},
      {"other axis differs", 1, {{1, 2, 2, 3}}},
      {"axis 4", 4, {{1, 5, 2, 2}}},
      {"axis -1", -1, {{1, 5, 2, 2}}},
  };
  for (int L : kLayouts) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << "layout " << L << " " << k.what);
      _vtensor_* in = input(L, 1, 5, 2, 2);
      std::vector<_vtensor_*> outs;
      for (const auto& d : k.outs) outs.push_back(sentinel(L, d[0], d[1], d[2], d[3]));
      auto op = L == LAYOUT_NHWC ? common_ops_tensorflow_split_q_nhwc : common_ops_tensorflow_split_q_nchw;
      LogCapture log;
      EXPECT_EQ(op("l", &ws, in, outs, k.axis), ERR_COMMON_PARAM);
      EXPECT_EQ(log.count("", ANDROID_LOG_ERROR), 1) << log.dump();
      // No output may be partly written, including the first one of a list refused for its second.
      for (const _vtensor_* o : outs) EXPECT_TRUE(untouched(o));
    }
  }
}

// In the set-up pass every operator counts the call and returns 0 without
// looking at its arguments, even ones that would be refused otherwise.
TEST_F(QLayout, SetupPassOnlyCounts) {
  // Block 0, group 0 and axis 9 are refused outside the set-up pass, so a 0 here shows arguments
  // are not examined.
  const opp_spacedepth s0{0, 0};
  const opp_pad pad{0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<_vtensor_*> outs;
  const std::vector<std::function<int(_vtensor_*, _vtensor_*)>> ops = {
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_depth2space_q_nchw("l", &ws, i, o, &s0); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_depth2space_q_nhwc("l", &ws, i, o, &s0); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_space2depth_q_nchw("l", &ws, i, o, &s0); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_space2depth_q_nhwc("l", &ws, i, o, &s0); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_pad_q_nchw("l", &ws, i, o, &pad); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_pad_q_nhwc("l", &ws, i, o, &pad); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_shufflechannel_q_nchw("l", &ws, i, o, 0); },
      [&](_vtensor_* i, _vtensor_* o) { return common_ops_shufflechannel_q_nhwc("l", &ws, i, o, 0); },
      [&](_vtensor_* i, _vtensor_*) { return common_ops_tensorflow_split_q_nchw("l", &ws, i, outs, 9); },
      [&](_vtensor_* i, _vtensor_*) { return common_ops_tensorflow_split_q_nhwc("l", &ws, i, outs, 9); },
  };
  // prepare_run marks the set-up pass.
  ws.prepare_run = true;
  for (size_t n = 0; n < ops.size(); ++n) {
    SCOPED_TRACE(n);
    _vtensor_* in = input(LAYOUT_NCHW, 1, 3, 2, 2);
    // A 1x5x1x1 output fits none of the operators.
    _vtensor_* out = tensor(1, 5, 1, 1);
    const int before = ws.call_index;
    LogCapture log;
    EXPECT_EQ(ops[n](in, out), 0);
    EXPECT_EQ(ws.call_index, before + 1);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
    // Kind 0 shows no storage was created for the output.
    EXPECT_EQ(out->kind, 0);
    EXPECT_EQ(in->layout, LAYOUT_NCHW);
  }
  // After the set-up pass, a real call of a fitting pad is still counted once.
  ws.prepare_run = false;
  const int before = ws.call_index;
  _vtensor_* in = input(LAYOUT_NCHW, 1, 3, 2, 2);
  EXPECT_EQ(common_ops_pad_q_nchw("l", &ws, in, tensor(1, 3, 2, 2), &pad), 0);
  EXPECT_EQ(ws.call_index, before + 1);
}

}  // namespace
