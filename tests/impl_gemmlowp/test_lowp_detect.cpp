// Detection post-processing against straightforward float references:
// suppression with ties, zero areas and NaNs, the channel softmax, roi-align
// across levels, region proposals over a small pyramid and the mask
// post-processor's per-class cut and global maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "compare.h"
#include "impl_ids.h"
#include "log_capture.h"
#include "lowp_detect.h"
#include "lowp_ops.h"
#include "lowp_test_util.h"
#include "op_traits.h"
#include "opp_params.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;
using lowp_test::LowpWorkspace;

using Boxes = std::vector<float>;

// Each row gives boxes as flat y1, x1, y2, x2 quadruples, their scores, a keep limit and an IoU
// threshold, and expects the kept indices in output order, best score first. For example, boxes
// (0,0,10,10) and (0,0,10,20) have areas 100 and 200 and overlap by 100, so their IoU is 100/200 =
// 0.5, which does not exceed 0.5, and both stay. With (0,0,10,19) the union is 190 and the IoU
// about 0.526, so the second box goes.
TEST(LowpNms, Table) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    Boxes boxes;
    std::vector<float> scores;
    int max_keep;
    float threshold;
    std::vector<int> want;
  };
  // In the zero-area row the first box has x1 = x2, so it is kept and suppresses nothing; the
  // other two are identical (IoU 1, above 0.1), so only the better one survives. In the suppressed
  // row, box 1 (area 120) overlaps box 0 by 100, IoU about 0.83, and goes; box 2 (area 240) meets
  // box 0 at IoU 100/240, about 0.42, and stays.
  const Case cases[] = {
      {"empty", {}, {}, 5, 0.5f, {}},
      {"keep 0", {0, 0, 1, 1}, {0.5f}, 0, 0.5f, {}},
      {"negative keep", {0, 0, 1, 1}, {0.5f}, -3, 0.5f, {}},
      {"keep above n", {0, 0, 1, 1, 5, 5, 6, 6}, {0.2f, 0.9f}, 10, 0.5f, {1, 0}},
      {"equal boxes keep the better", {0, 0, 10, 10, 0, 0, 10, 10}, {0.8f, 0.9f}, 10, 0.5f, {1}},
      {"IoU equal to the threshold keeps both", {0, 0, 10, 10, 0, 0, 10, 20}, {0.9f, 0.8f}, 10, 0.5f, {0, 1}},
      {"IoU above the threshold", {0, 0, 10, 10, 0, 0, 10, 19}, {0.9f, 0.8f}, 10, 0.5f, {0}},
      {"swapped corners", {10, 10, 0, 0, 0, 0, 10, 19}, {0.9f, 0.8f}, 10, 0.5f, {0}},
      // A zero-area box survives and never suppresses.
      {"zero area", {0, 0, 10, 0, 0, 0, 10, 10, 0, 0, 10, 10}, {0.9f, 0.8f, 0.7f}, 10, 0.1f, {0, 1}},
      // Once suppressed, a box stays out even if it would survive later boxes.
      {"suppressed stays out",
       {0, 0, 10, 10, 0, 0, 10, 12, 0, 0, 10, 24},
       {0.9f, 0.8f, 0.7f},
       10,
       0.5f,
       {0, 2}},
      {"limit stops the walk", {0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10}, {0.1f, 0.3f, 0.2f}, 2, 0.5f, {1, 2}},
      // A NaN side has no area: kept without comparison; NaN scores go last.
      {"NaN side", {0, 0, 10, 10, 0, 0, nan, 10}, {0.5f, 0.9f}, 10, 0.1f, {1, 0}},
      {"NaN score", {0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10}, {nan, 0.3f, nan}, 10, 0.5f, {1, 0, 2}},
      // Only boxes with a score and scores with a whole box are candidates.
      {"fewer scores than boxes", {0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10}, {0.1f, 0.3f}, 10, 0.5f, {1, 0}},
      {"an unscored box suppresses nothing", {0, 0, 10, 10, 0, 0, 10, 10}, {0.5f}, 10, 0.5f, {0}},
      {"no scores", {0, 0, 1, 1, 5, 5, 6, 6}, {}, 10, 0.5f, {}},
      {"fewer boxes than scores", {0, 0, 1, 1, 5, 5, 6, 6}, {0.1f, 0.3f, 0.9f, 0.8f}, 10, 0.5f, {1, 0}},
      {"a partial box is no box", {0, 0, 1, 1, 5, 5}, {0.1f, 0.9f}, 10, 0.5f, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = nms_boxes(c.boxes, c.scores, c.max_keep, c.threshold);
    // Both NaN-scored boxes come after the scored one, but the order between them is not fixed
    // here, so every index after the first is sorted before the comparison with {1, 0, 2}.
    if (std::string(c.what) == "NaN score") std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, c.want);
  }
}

// Greedy suppression written plainly over distinct scores.
std::vector<int> naive_nms(const Boxes& b, const std::vector<float>& s, int keep, float thr) {
  // Indices are visited by descending score, and the stable sort keeps index order among equal
  // scores; a NaN score would break the comparator, so scores here must be NaN-free.
  std::vector<int> order(s.size()), out;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return s[x] > s[y]; });
  // Area is the y extent times the x extent: a zero side gives zero area, and one swapped side
  // gives a negative area.
  auto area = [&](int i) { return (b[4 * i + 2] - b[4 * i]) * (b[4 * i + 3] - b[4 * i + 1]); };
  for (int i : order) {
    // A keep of 0 or below stops before the first box, so the result is empty.
    if (static_cast<int>(out.size()) >= keep) break;
    bool drop = false;
    for (int k : out) {
      // Overlap along y (entries 0 and 2) and then along x, floored at 0 so that disjoint boxes
      // give zero intersection.
      const double ih = std::max(0.0f, std::min(b[4 * i + 2], b[4 * k + 2]) - std::max(b[4 * i], b[4 * k]));
      const double iw =
          std::max(0.0f, std::min(b[4 * i + 3], b[4 * k + 3]) - std::max(b[4 * i + 1], b[4 * k + 1]));
      const double inter = ih * iw;
      // Only pairs with positive areas can suppress, and the IoU must strictly exceed the
      // threshold; since candidates are compared only with kept boxes, a suppressed box never
      // removes another one.
      if (area(i) > 0 && area(k) > 0 && inter / (area(i) + area(k) - inter) > thr) drop = true;
    }
    if (!drop) out.push_back(i);
  }
  return out;
}

// Seed 5 makes the 200 random trials repeatable.
TEST(LowpNms, RandomBoxesMatchTheGreedyDefinition) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    // From 0 to 39 boxes, so empty inputs occur as well.
    const int n = rng() % 40;
    Boxes b;
    std::vector<float> s;
    for (int i = 0; i < n; ++i) {
      const float y = rng() % 50, x = rng() % 50;
      // Sides of 1 to 30 give every box a positive area, with corners in y1, x1, y2, x2 order.
      b.insert(b.end(), {y, x, y + 1 + rng() % 30, x + 1 + rng() % 30});
      // 7919 leaves 919 modulo 1000, and 919 shares no factor with 1000, so i * 7919 % 1000
      // differs for each i below 1000 and the scores never tie: i = 1 gives 0.919, i = 2 gives
      // 0.838.
      s.push_back(static_cast<float>(i * 7919 % 1000) / 1000.0f);
    }
    // Limits from 0 to 19, often below the box count, exercise the cut.
    const int keep = rng() % 20;
    EXPECT_EQ(nms_boxes(b, s, keep, 0.4f), naive_nms(b, s, keep, 0.4f)) << trial;
  }
}

// The 1x2x1x3 NCHW input holds channel 0 = {0, 1000, 0} and channel 1 = {0, 999, log 3}, and
// softmax runs across the two channels at each position. Equal logits give 0.5 each; 1000 against
// 999 gives e/(1+e) and 1/(1+e) without overflowing exp; 0 against log 3 gives 1/4 and 3/4.
TEST(LowpSoftmax, RowsSumToOneAndLargeLogitsStayFinite) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  _vtensor_* in = t.f32({1, 2, 1, 3}, kNCHW, {0, 1000, 0.0f, 0, 999, std::log(3.0f)});
  // The output starts with a placeholder shape; the operator gives it the input's dims and the
  // NHWC layout, which is why the expected values interleave the two channels at each position.
  _vtensor_* out = t.empty({1, 1, 1, 1});
  ASSERT_EQ(softmax_channels_f32("sm", &lw.ws, in, out), 0);
  EXPECT_EQ(out->n, 1);
  EXPECT_EQ(out->c, 2);
  EXPECT_EQ(out->w, 3);
  EXPECT_EQ(out->layout, kNHWC);
  const std::vector<float> got(out->host_f32, out->host_f32 + 6);
  const std::vector<double> want = {0.5, 0.5, 1 / (1 + std::exp(-1.0)), 1 / (1 + std::exp(1.0)), 0.25, 0.75};
  EXPECT_TRUE(near_values(got, want, 1e-6, 0));
  // With a single channel, every softmax is exactly 1, even for 1e30 and negative logits.
  _vtensor_* one = t.f32({2, 1, 2, 2}, kNCHW, {5, -3, 1e30f, 0, 1, 2, 3, 4});
  _vtensor_* p = t.empty({1, 1, 1, 1});
  ASSERT_EQ(softmax_channels_f32("sm", &lw.ws, one, p), 0);
  EXPECT_EQ(std::vector<float>(p->host_f32, p->host_f32 + 8), std::vector<float>(8, 1.0f));
}

// Every refused case must log and return the parameter error before writing; separate outputs are
// prefilled with 7.0 so that any write would show.
TEST(LowpSoftmax, RefusesInputsWithoutReadableValues) {
  LogCapture log;
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  const shape4 s{1, 2, 1, 3};
  _vtensor_* lost = t.empty(s);
  lost->kind = KIND_HOST_F32;  // labelled float without its buffer
  _vtensor_* device = t.empty(s);
  device->kind = KIND_CL_BUFFER_F32;  // a device buffer that is not there
  _vtensor_* unknown = t.empty(s);
  unknown->kind = 0x50005;
  _vtensor_* self = t.f32(s, kNCHW, {0, 1, 2, 3, 4, 5});
  _workspace_* ws = &lw.ws;
  struct Case {
    const char* what;
    _workspace_* ws;
    _vtensor_* in;
    _vtensor_* out;
    int want;
  };
  // The count row has 2 * 1024 * 1024 * 1024 = 2147483648 elements, one more than the largest
  // signed 32-bit int.
  const Case cases[] = {
      {"no workspace", nullptr, t.f32(s, kNCHW, {0, 1, 2, 3, 4, 5}), t.f32_output(s, kNHWC, 7.0f),
       ERR_LOWP_PARAM},
      {"no input", ws, nullptr, t.f32_output(s, kNHWC, 7.0f), ERR_LOWP_PARAM},
      {"no output", ws, t.f32(s, kNCHW, {0, 1, 2, 3, 4, 5}), nullptr, ERR_LOWP_PARAM},
      {"negative dim", ws, t.empty({1, 2, -1, 3}), t.f32_output(s, kNHWC, 7.0f), ERR_LOWP_PARAM},
      {"count beyond 32 bits", ws, t.empty({2, 1024, 1024, 1024}), t.f32_output(s, kNHWC, 7.0f),
       ERR_LOWP_PARAM},
      {"kind without storage", ws, lost, t.f32_output(s, kNHWC, 7.0f), ERR_LOWP_PARAM},
      {"kind without storage, in place", ws, lost, lost, ERR_LOWP_PARAM},
      {"missing device buffer", ws, device, t.f32_output(s, kNHWC, 7.0f), ERR_LOWP_PARAM},
      {"unknown kind", ws, unknown, t.f32_output(s, kNHWC, 7.0f), ERR_LOWP_PARAM},
      // What it takes: codes through their quantisation, and one tensor in place.
      {"codes", ws, t.u8(s, kNCHW, {10, 12, 14, 16, 18, 200}, {0.5f, 10}), t.f32_output(s, kNHWC, 7.0f), 0},
      {"in place", ws, self, self, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // Null outputs and in-place calls have no separate output whose untouched values could be
    // checked.
    const bool fresh_out = c.out && c.out != c.in;
    EXPECT_EQ(softmax_channels_f32("sm", c.ws, c.in, c.out), c.want);
    if (c.want != 0) {
      EXPECT_FALSE(log.entries().empty());
      // Refused before anything is written: the output keeps its values.
      if (fresh_out) {
        EXPECT_EQ(read_f32(c.out, kNHWC), std::vector<float>(6, 7.0f));
      }
      continue;
    }
    ASSERT_EQ(c.out->count(), 6);
    const float* y = c.out->f32_data(LAYOUT_NHWC, false);
    ASSERT_NE(y, nullptr);
    // The accepted inputs grow from channel 0 to channel 1 at each position. Codes {10,12,14} and
    // {16,18,200} at scale 0.5 and zero point 10 are the reals {0,1,2} and {3,4,95}, and the
    // in-place tensor holds {0,1,2} and {3,4,5}. So each NHWC pair sums to 1, with the second
    // value the larger.
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(y[2 * r] + y[2 * r + 1], 1.0f, 1e-6f) << r;
      EXPECT_GT(y[2 * r + 1], y[2 * r]) << r;
    }
  }
}

// Bilinear crop-and-resize straight from its definition, in double; cells
// whose sample leaves the map are 0.
std::vector<double> roi_reference(const std::vector<std::vector<float>>& maps,
                                  const std::vector<shape4>& shapes, const Boxes& boxes,
                                  const roi_align_param& p, int k0_levels_used) {
  // All maps take their channel count from the first, and the batch index is ignored: every box
  // samples image 0.
  const int L = static_cast<int>(maps.size()), ch = shapes[0].c;
  std::vector<double> out;
  // Only whole quadruples are read, so a trailing partial box is skipped.
  for (size_t b = 0; b + 3 < boxes.size(); b += 4) {
    const double y1 = boxes[b], x1 = boxes[b + 1], y2 = boxes[b + 2], x2 = boxes[b + 3];
    int level = 0;
    // The level is canonical - 2 + log2(sqrt(image area * box area) / 224), truncated and clamped
    // to [0, L - 1]. With a single map, or with level choice off, every box uses map 0.
    if (L >= 2 && k0_levels_used) {
      const double v = p.canonical_level_ - 2 +
                       std::log2(std::sqrt(p.image_h_ * p.image_w_ * (x2 - x1) * (y2 - y1)) / 224.0);
      level = v < 0 ? 0 : std::min(L - 1, static_cast<int>(v));
    }
    const shape4& s = shapes[level];
    // Maps are NHWC, so (y, x, k) lies at (y * w + x) * ch + k.
    auto at = [&](int y, int x, int k) { return double(maps[level][(size_t(y) * s.w + x) * ch + k]); };
    for (int i = 0; i < p.pooled_h_; ++i)
      for (int j = 0; j < p.pooled_w_; ++j) {
        // A single pooled row samples the box centre; otherwise rows are spread evenly from y1 to
        // y2 in the map's pixels. For example, 5 rows of a box from 0 to 1 on a 32-row map sample
        // 0, 7.75, 15.5, 23.25 and 31.
        const double yy = p.pooled_h_ == 1 ? (y1 + y2) * (s.h - 1) * 0.5
                                           : y1 * (s.h - 1) + i * (y2 - y1) * (s.h - 1) / (p.pooled_h_ - 1);
        const double xx = p.pooled_w_ == 1 ? (x1 + x2) * (s.w - 1) * 0.5
                                           : x1 * (s.w - 1) + j * (x2 - x1) * (s.w - 1) / (p.pooled_w_ - 1);
        for (int k = 0; k < ch; ++k) {
          // A sample outside [0, h - 1] by [0, w - 1] gives 0 in every channel.
          if (yy < 0 || yy > s.h - 1 || xx < 0 || xx > s.w - 1) {
            out.push_back(0);
            continue;
          }
          // At an integer coordinate floor and ceil agree, so the last row or column is read with
          // weight 0 on its neighbour and no index past the edge.
          const int t = int(std::floor(yy)), bo = int(std::ceil(yy)), l = int(std::floor(xx)),
                    r = int(std::ceil(xx));
          const double fy = yy - t, fx = xx - l;
          const double top = at(t, l, k) + (at(t, r, k) - at(t, l, k)) * fx;
          const double bottom = at(bo, l, k) + (at(bo, r, k) - at(bo, l, k)) * fx;
          out.push_back(top + (bottom - top) * fy);
        }
      }
  }
  return out;
}

// With sides of 1000 and canonical level 4: a 224-pixel side gives v = 2; 448 gives 3; 56 gives -2
// + 2 = 0; 28 gives -1, clamped to 0; 1000 gives about 4.16, clamped to 3; 160 gives about 1.51,
// truncated to 1.
TEST(LowpRoiAlign, LevelsFollowTheBoxSize) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  // Four constant levels: the crop's value names the level it came from.
  std::vector<_vtensor_*> in;
  for (int l = 0; l < 4; ++l) in.push_back(t.f32({1, 1, 4, 4}, kNHWC, std::vector<float>(16, float(l))));
  const roi_align_param p{1000, 1000, 1, 1, 4};
  struct Row {
    float side;
    float level;
  };
  for (const Row& r :
       {Row{224, 2}, Row{112, 1}, Row{448, 3}, Row{56, 0}, Row{28, 0}, Row{1000, 3}, Row{160, 1}}) {
    // Boxes are normalised, so a side of r.side pixels on the 1000-pixel image is r.side / 1000.
    const float s = r.side / 1000.0f;
    std::vector<_vtensor_*> list = in;
    // The box tensor goes last, after the four levels.
    list.push_back(t.f32({1, 4, 1, 1}, kNCHW, {0, 0, s, s}));
    _vtensor_* out = t.empty({1, 1, 1, 1});
    ASSERT_EQ(roi_align_multilevel_f32("ra", &lw.ws, list, out, &p), 0);
    EXPECT_EQ(out->host_f32[0], r.level) << r.side;
  }
}

TEST(LowpRoiAlign, CropsMatchTheReferenceAcrossLevels) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(8);
  const std::vector<shape4> shapes = {{1, 3, 32, 32}, {1, 3, 16, 16}, {1, 3, 8, 8}};
  std::vector<std::vector<float>> maps;
  std::vector<_vtensor_*> list;
  for (const shape4& s : shapes) {
    maps.push_back(random_f32(rng, s.count(), -2, 2));
    list.push_back(t.f32(s, kNHWC, maps.back()));
  }
  Boxes boxes;
  for (int b = 0; b < 30; ++b) {
    // Corners start in [-0.2, 0.9], so many boxes reach past the map and exercise the zero
    // samples.
    const float y = std::uniform_real_distribution<float>(-0.2f, 0.9f)(rng),
                x = std::uniform_real_distribution<float>(-0.2f, 0.9f)(rng);
    // Heights may be 0, while widths are at least 0.01.
    boxes.insert(boxes.end(), {y, x, y + std::uniform_real_distribution<float>(0.0f, 0.8f)(rng),
                               x + std::uniform_real_distribution<float>(0.01f, 0.8f)(rng)});
  }
  boxes.insert(boxes.end(), {0.3f, 0.3f, 0.3f, 0.6f});  // y1 = y2: every row on one line
  const int n = static_cast<int>(boxes.size() / 4);
  list.push_back(t.f32({n, 4, 1, 1}, kNCHW, boxes));
  // The three settings cover a multi-cell grid, single cells on both sides (centre sampling), and
  // a 1-by-7 grid with a lower canonical level that moves boxes to other maps.
  for (roi_align_param p : {roi_align_param{300, 300, 5, 4, 4}, roi_align_param{300, 300, 1, 1, 4},
                            roi_align_param{300, 300, 1, 7, 3}}) {
    // Prefilled with 7.0, so any cell the operator skipped would differ from the reference.
    _vtensor_* out = t.f32_output({n, 3, p.pooled_h_, p.pooled_w_}, kNHWC, 7.0f);
    ASSERT_EQ(roi_align_multilevel_f32("ra", &lw.ws, list, out, &p), 0);
    const std::vector<float> got(out->host_f32, out->host_f32 + out->count());
    EXPECT_TRUE(near_values(got, roi_reference(maps, shapes, boxes, p, 1), 1e-4, 1e-4))
        << p.pooled_h_ << "x" << p.pooled_w_;
  }
  // Box tensors shorter than the output's count, a missing record, no level.
  _vtensor_* out = t.f32_output({n + 1, 3, 2, 2}, kNHWC, 7.0f);
  const roi_align_param p{300, 300, 2, 2, 4};
  // The output asks for n + 1 records while the box tensor holds only n, so the call is refused
  // and the first cell keeps its 7.0.
  EXPECT_EQ(roi_align_multilevel_f32("ra", &lw.ws, list, out, &p), ERR_LOWP_PARAM);
  EXPECT_EQ(out->host_f32[0], 7.0f);
  // No parameter block.
  EXPECT_EQ(roi_align_multilevel_f32("ra", &lw.ws, list, out, nullptr), ERR_LOWP_PARAM);
  std::vector<_vtensor_*> only_boxes = {list.back()};
  // A list with only the box tensor has no feature level to sample.
  EXPECT_EQ(roi_align_multilevel_f32("ra", &lw.ws, only_boxes, out, &p), ERR_LOWP_PARAM);
  // Zero boxes write nothing.
  _vtensor_* none = t.f32_output({0, 3, 2, 2}, kNHWC);
  EXPECT_EQ(roi_align_multilevel_f32("ra", &lw.ws, list, none, &p), 0);
}

// ---- Region proposals ------------------------------------------------------------

struct Pyramid {
  // Map 0 is 3x4 with stride 16 and two anchors per position; map 1 is 6x8 with stride 8 and one
  // anchor. The three base anchors are map 0's two followed by map 1's one.
  static constexpr int M = 2;
  TensorSet& t;
  std::vector<_vtensor_*> inputs;
  // Host copies of each map's deltas and logits, in NHWC order, for the reference to read.
  std::vector<std::vector<float>> deltas, logits;
  std::vector<shape4> sizes = {{1, 4, 3, 4}, {1, 4, 6, 8}};  // coarse first; 4 feature channels
  int anchors[M] = {2, 1};
  int strides[M] = {16, 8};
  std::vector<float> base = {-8, -8, 24, 24, -4, -12, 20, 28,  // map 0: two anchors
                             0,  0,  8,  8};                   // map 1: one
  opp_rcnn_proposal p{};
  _vtensor_* anchors_t;

  // For each map, inputs receives the features, the deltas (4 channels per anchor) and the logits
  // (2 per anchor), so map i's tensors sit at 3i, 3i + 1 and 3i + 2. The 48x64 image tensor
  // follows at index 6, matching the H and W the reference clips to.
  Pyramid(TensorSet& set, std::mt19937& rng, float delta_range) : t(set) {
    for (int i = 0; i < M; ++i) {
      const shape4 s = sizes[i];
      const int A = anchors[i];
      // Sized h * w * A * 4, the count of a 4A-channel NHWC map.
      deltas.push_back(random_f32(rng, size_t(s.h) * s.w * A * 4, -delta_range, delta_range));
      logits.push_back(random_f32(rng, size_t(s.h) * s.w * A * 2, -3, 3));
      inputs.push_back(t.f32(s, kNHWC, random_f32(rng, s.count(), -1, 1)));
      inputs.push_back(t.f32({1, 4 * A, s.h, s.w}, kNHWC, deltas.back()));
      inputs.push_back(t.f32({1, 2 * A, s.h, s.w}, kNHWC, logits.back()));
    }
    inputs.push_back(t.f32({1, 3, 48, 64}, kNCHW, std::vector<float>(3 * 48 * 64)));
    anchors_t = t.f32({3, 4, 1, 1}, kNCHW, base);
    p.featmap_count_ = M;
    p.min_size_ = 2.0f;
    p.post_nms_topn_ = 30;
    p.nms_thresh_ = 0.6f;
    p.roi_crop_h_ = 2;
    p.roi_crop_w_ = 2;
    p.roi_canonical_level_ = 4;
    p.clip_y_min_ = -1.0f;
    p.clip_x_min_ = -1.0f;
    p.clip_y_max_ = 1.0f;
    p.clip_x_max_ = 1.0f;
    // These pointers lead into this object's own arrays, so p, and any copy of it, is valid only
    // while this Pyramid lives.
    p.feat_strides_ = strides;
    p.num_anchors_ = anchors;
    p.anchors_ = anchors_t;
  }

  // The proposals by the definition, in double, finest map first.
  std::vector<float> reference(std::vector<float>* scores_out = nullptr) const {
    const double H = 48, W = 64;
    Boxes boxes;
    std::vector<float> scores;
    // Map 1 is walked before map 0, which sets the candidate order that naive_nms keeps among
    // equal scores.
    for (int i = M - 1; i >= 0; --i) {
      const shape4 s = sizes[i];
      // Map 0 uses base anchors 0 and 1; map 1 uses anchor 2.
      const int A = anchors[i], first = i == 0 ? 0 : anchors[0];
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
          for (int a = 0; a < A; ++a) {
            const float* b = &base[4 * (first + a)];
            // Each anchor moves by stride times position and is clamped to [clip min, size + clip
            // max], here [-1, 49] in y and [-1, 65] in x. Map 1's anchor at y = 3, x = 3 becomes
            // (24, 24, 32, 32).
            const double a0 = std::max<double>(b[0] + strides[i] * y, p.clip_y_min_);
            const double a1 = std::max<double>(b[1] + strides[i] * x, p.clip_x_min_);
            const double a2 = std::min<double>(b[2] + strides[i] * y, H + p.clip_y_max_);
            const double a3 = std::min<double>(b[3] + strides[i] * x, W + p.clip_x_max_);
            // The row of this anchor in the map's NHWC delta and logit arrays.
            const int j = (y * s.w + x) * A + a;
            const float* d = &deltas[i][4 * j];
            const double ha = a2 - a0, wa = a3 - a1;
            // The centre moves by 0.1 of a delta times the anchor's side, and each half side is
            // 0.5 * exp(0.2 * delta) times the side. So size deltas of 5 turn an 8-pixel anchor
            // into a box 8e wide.
            const double cy = a0 + ha * (0.5 + 0.1 * d[0]), cx = a1 + wa * (0.5 + 0.1 * d[1]);
            const double eh = 0.5 * std::exp(0.2 * d[2]) * ha, ew = 0.5 * std::exp(0.2 * d[3]) * wa;
            auto clip = [](double v, double hi) { return std::min(std::max(v, 0.0), hi); };
            // Corners are clipped to [0, H] and [0, W].
            const double y1 = clip(cy - eh, H), y2 = clip(cy + eh, H), x1 = clip(cx - ew, W),
                         x2 = clip(cx + ew, W);
            // Boxes below min_size in either direction are dropped before scoring and suppression.
            if (x2 - x1 < p.min_size_ || y2 - y1 < p.min_size_) continue;
            boxes.insert(boxes.end(), {float(y1), float(x1), float(y2), float(x2)});
            const double bg = logits[i][2 * j], fg = logits[i][2 * j + 1];
            // The two-class softmax probability of foreground, 1 / (1 + exp(bg - fg)).
            scores.push_back(float(1 / (1 + std::exp(bg - fg))));
          }
    }
    Boxes kept;
    for (int k : naive_nms(boxes, scores, p.post_nms_topn_, p.nms_thresh_)) {
      kept.insert(kept.end(), boxes.begin() + 4 * k, boxes.begin() + 4 * k + 4);
      if (scores_out) scores_out->push_back(scores[k]);
    }
    return kept;
  }
};

TEST(LowpRcnnProposal, MatchesTheReferenceOnASmallPyramid) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(12);
  for (int trial = 0; trial < 6; ++trial) {
    Pyramid py(t, rng, 1.0f);
    py.p.post_nms_topn_ = trial == 1 ? 5 : 40;
    // Both outputs start with placeholder shapes: outs[0] gets four values per proposal and
    // outs[1] the pooled features.
    std::vector<_vtensor_*> outs = {t.empty({1, 4, 1, 1}), t.empty({1, 4, 2, 2})};
    const int before = lw.ws.call_index;
    ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
    // The operator, one softmax per map and the roi-align.
    EXPECT_EQ(lw.ws.call_index, before + 4);
    const Boxes want = py.reference();
    ASSERT_EQ(outs[0]->n, static_cast<int>(want.size() / 4));
    ASSERT_EQ(outs[1]->n, outs[0]->n);
    // Only as many floats as the reference produced are compared.
    const std::vector<float> got(outs[0]->host_f32, outs[0]->host_f32 + want.size());
    EXPECT_TRUE(near_values(got, std::vector<double>(want.begin(), want.end()), 1e-3, 1e-5)) << trial;
    // The logits tensors have their own dims again.
    EXPECT_EQ(py.inputs[2]->c, 4);
    EXPECT_EQ(py.inputs[5]->c, 2);
    EXPECT_EQ(py.inputs[5]->h, 6);
    // The pooled features: maps 1 (level 0) only, normalised proposals.
    Boxes norm;
    for (size_t i = 0; i < want.size(); i += 4)
      norm.insert(norm.end(), {want[i] / 48, want[i + 1] / 64, want[i + 2] / 48, want[i + 3] / 64});
    const std::vector<float> map1(py.inputs[3]->host_f32, py.inputs[3]->host_f32 + py.inputs[3]->count());
    const roi_align_param rp{64, 48, 2, 2, 4};
    const std::vector<float> pooled(outs[1]->host_f32, outs[1]->host_f32 + outs[1]->count());
    EXPECT_TRUE(near_values(pooled, roi_reference({map1}, {py.sizes[1]}, norm, rp, 0), 1e-3, 1e-3));
  }
}

TEST(LowpRcnnProposal, ZeroDeltasScaledSidesEmptyResultsAndGrowingCounts) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(13);
  Pyramid py(t, rng, 0.0f);
  // One candidate per map wins: zero deltas give the clipped anchor itself.
  py.p.post_nms_topn_ = 1;
  std::vector<_vtensor_*> outs = {t.empty({1, 4, 1, 1}), t.empty({1, 4, 2, 2})};
  ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
  ASSERT_EQ(outs[0]->n, 1);
  std::vector<float> scores;
  const Boxes want = py.reference(&scores);
  // With one proposal kept, the operator's box must equal the reference's first kept box.
  EXPECT_TRUE(near_values(std::vector<float>(outs[0]->host_f32, outs[0]->host_f32 + 4),
                          std::vector<double>(want.begin(), want.begin() + 4), 1e-4, 0));
  // dh = dw = 5: sides times e around the same centre (anchor 8x8 at the origin of map 1).
  std::fill(py.inputs[4]->host_f32, py.inputs[4]->host_f32 + py.inputs[4]->count(), 0.0f);
  // Map 1's two size deltas are set to 5 at each of its 6 * 8 = 48 positions; its centre deltas
  // stay 0.
  for (int j = 0; j < 48; ++j) py.inputs[4]->host_f32[4 * j + 2] = py.inputs[4]->host_f32[4 * j + 3] = 5.0f;
  std::fill(py.inputs[5]->host_f32, py.inputs[5]->host_f32 + py.inputs[5]->count(), 0.0f);
  // Position 27 is y 3 * width 8 + x 3. Its foreground logit of 5 against 0 outranks every other
  // candidate, since all-zero logits score 0.5.
  py.inputs[5]->host_f32[2 * 27 + 1] = 5.0f;  // the best: map 1, position (y 3, x 3)
  // Map 0's logits are zeroed too, so none of its candidates can beat position 27.
  std::fill(py.inputs[2]->host_f32, py.inputs[2]->host_f32 + py.inputs[2]->count(), 0.0f);
  ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
  // The half side is 0.5 * e * 8 = 4e, about 10.87, around centre 28, so the box spans about 17.13
  // to 38.87 and is not clipped.
  const float e = std::exp(1.0f), c = 24 + 4;  // anchor (24, 24, 32, 32)
  EXPECT_TRUE(near_values(std::vector<float>(outs[0]->host_f32, outs[0]->host_f32 + 4),
                          {c - 4 * e, c - 4 * e, c + 4 * e, c + 4 * e}, 1e-3, 0));

  // A larger count on the next call gets a larger buffer (checked under ASan).
  py.p.post_nms_topn_ = 60;
  ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
  // A keep of 60 must return more than ten proposals, all finite.
  EXPECT_GT(outs[0]->n, 10);
  for (int i = 0; i < outs[0]->n * 4; ++i) ASSERT_TRUE(std::isfinite(outs[0]->host_f32[i]));
  // No proposal: everything below the minimum size, or a limit of 0.
  py.p.min_size_ = 1000.0f;
  ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
  EXPECT_EQ(outs[0]->n, 0);
  EXPECT_EQ(outs[1]->n, 0);
  py.p.min_size_ = 2.0f;
  // A keep of 0 also gives no proposal.
  py.p.post_nms_topn_ = 0;
  ASSERT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &py.p), 0);
  EXPECT_EQ(outs[0]->n, 0);
}

TEST(LowpRcnnProposal, MalformedInputsAreRefused) {
  LogCapture log;
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(14);
  Pyramid py(t, rng, 1.0f);
  std::vector<_vtensor_*> outs = {t.empty({1, 4, 1, 1}), t.empty({1, 4, 2, 2})};
  // No parameter block.
  EXPECT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, nullptr), ERR_LOWP_PARAM);
  // Deltas of a map one position short.
  std::vector<_vtensor_*> short_deltas = py.inputs;
  // Map 0 is 3x4 with two anchors, so its deltas need 8 channels over 3x4; a width of 3 leaves too
  // few values.
  short_deltas[1] = t.f32({1, 8, 3, 3}, kNHWC, std::vector<float>(72));
  EXPECT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, short_deltas, outs, &py.p), ERR_LOWP_PARAM);
  opp_rcnn_proposal one = py.p;
  // One map is declared, while the inputs carry two maps plus the image.
  one.featmap_count_ = 1;
  EXPECT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &one), ERR_LOWP_PARAM);
  // Two inputs cannot hold a map's features, deltas and logits.
  std::vector<_vtensor_*> few = {py.inputs[0], py.inputs[1]};
  EXPECT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, few, outs, &py.p), ERR_LOWP_PARAM);
  // The maps need 2 + 1 = 3 base anchors, but only 2 are given.
  _vtensor_* small_anchors = t.f32({2, 4, 1, 1}, kNCHW, std::vector<float>(8));
  opp_rcnn_proposal few_anchors = py.p;
  few_anchors.anchors_ = small_anchors;
  EXPECT_EQ(lowp_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, py.inputs, outs, &few_anchors), ERR_LOWP_PARAM);
  // The refused calls leave the first output at the shape it was created with.
  EXPECT_EQ(outs[0]->n, 1);
  // Each of the five refusals logs a line carrying this code.
  EXPECT_GE(log.count("ErrorCode = 0xf000b003"), 5);
}

// ---- Mask post-processor ----------------------------------------------------------

struct Detections {
  TensorSet& t;
  std::vector<_vtensor_*> inputs, outputs;
  opp_mask_postprocesser p{};

  // One feature map, an 80x100 image, R proposals with K classes.
  Detections(TensorSet& set, const Boxes& proposals, const std::vector<float>& deltas,
             const std::vector<float>& logits, int K)
      : t(set) {
    // R proposals, one per flat quadruple.
    const int R = static_cast<int>(proposals.size() / 4);
    // The inputs, in order: a 5x5 two-channel NHWC feature map of ones, the 80x100 image, the
    // proposals, per-proposal deltas for the K - 1 non-background classes, and per-proposal logits
    // for all K classes.
    inputs = {t.f32({1, 2, 5, 5}, kNHWC, std::vector<float>(50, 1.0f)),
              t.f32({1, 3, 80, 100}, kNCHW, std::vector<float>(24000)), t.f32({R, 4, 1, 1}, kNCHW, proposals),
              t.f32({R, 4 * (K - 1), 1, 1}, kNCHW, deltas), t.f32({R, K, 1, 1}, kNCHW, logits)};
    // Placeholders the operator resizes: boxes (4 values per detection), scores, class indices, a
    // fourth record, and pooled 2x3x3 features (18 values per detection).
    outputs = {t.empty({1, 4, 1, 1}), t.empty({1, 1, 1, 1}), t.empty({1, 1, 1, 1}), t.empty({1, 1, 1, 1}),
               t.empty({1, 2, 3, 3})};
    p.featmap_count_ = 1;
    p.min_size_ = 1;
    p.nms_thresh_ = 0.5f;
    p.per_class_topn_ = 10;
    p.max_detections_ = 10;
    p.roi_crop_h_ = 3;
    p.roi_crop_w_ = 3;
    p.roi_canonical_level_ = 4;
  }
  int run(_workspace_* ws) { return lowp_ops_mask_postprocesser_nhwc_f32("mp", ws, inputs, outputs, &p); }
  // Reads the first n * per floats of output i, n being the record count the operator set.
  std::vector<float> out(int i, int per) const {
    return std::vector<float>(outputs[i]->host_f32, outputs[i]->host_f32 + outputs[i]->n * per);
  }
};

TEST(LowpMaskPostprocesser, PerClassCutAndGlobalMaximum) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  // Three proposals; with zero deltas every class decodes to the proposal.
  const Boxes props = {0, 0, 80, 100, 10, 10, 30, 30, 12, 12, 32, 32};
  // Class probabilities: class 1 likes proposals 1 and 2 (which overlap),
  // class 2 likes proposal 0.
  const std::vector<float> logits = {0, 1, 3, 0, 4, 1, 0, 3, 1};
  Detections d(t, props, std::vector<float>(3 * 8, 0.0f), logits, 3);
  ASSERT_EQ(d.run(&lw.ws), 0);
  // By class, best first within a class: class 1 keeps proposals 1 and 0
  // (2 overlaps 1 above 0.5), class 2 keeps 0 and 2 (1 overlaps 2).
  auto prob = [&](int r, int c) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += std::exp(double(logits[r * 3 + k]));
    return std::exp(double(logits[r * 3 + c])) / s;
  };
  // Class 1 ranks proposals 1, 2, 0. Proposals 1 and 2 overlap by 18 * 18 = 324 over a union of
  // 476, IoU about 0.68, so proposal 2 goes. Class 2 ranks 0, 2, 1: proposals 1 and 2 share logit
  // 1, but proposal 2's smaller denominator makes it more probable, and proposal 1 then goes. Four
  // detections remain.
  ASSERT_EQ(d.outputs[0]->n, 4);
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(d.outputs[i]->n, 4);
  // Class indices count from the first non-background class, so class 1 is written as 0 and class
  // 2 as 1.
  EXPECT_EQ(d.out(2, 1), (std::vector<float>{0, 0, 1, 1}));
  EXPECT_TRUE(near_values(d.out(1, 1), {prob(1, 1), prob(0, 1), prob(0, 2), prob(2, 2)}, 1e-6, 0));
  // Boxes are normalised by the image's 80 rows and 100 columns: proposal 1 becomes (10/80,
  // 10/100, 30/80, 30/100), and proposal 0 covers the whole image.
  EXPECT_TRUE(near_values(d.out(0, 4),
                          {10 / 80., 10 / 100., 30 / 80., 30 / 100., 0, 0, 1, 1, 0, 0, 1, 1, 12 / 80.,
                           12 / 100., 32 / 80., 32 / 100.},
                          1e-6, 0));
  // A cut below the total sorts globally.
  d.p.max_detections_ = 2;
  // The four probabilities are about 0.94 (proposal 1, class 1), 0.84 (proposal 0, class 2) and
  // 0.11 twice, so a total of 2 keeps the first two whatever their class.
  ASSERT_EQ(d.run(&lw.ws), 0);
  ASSERT_EQ(d.outputs[0]->n, 2);
  EXPECT_TRUE(near_values(d.out(1, 1), {prob(1, 1), prob(0, 2)}, 1e-6, 0));
  EXPECT_EQ(d.out(2, 1), (std::vector<float>{0, 1}));
  EXPECT_EQ(d.outputs[4]->n, 2);
  // The feature map is all ones, so every pooled value is 1: 2 detections of 18 values each.
  EXPECT_EQ(d.out(4, 18), std::vector<float>(36, 1.0f));  // the constant map, pooled
  // Nothing per class, nothing in total, a negative total.
  for (auto [per, total] : {std::pair{0, 10}, {10, 0}, {10, -1}}) {
    // A per-class limit of 0, a total of 0 or a total of -1 each leave all five outputs empty.
    d.p.per_class_topn_ = per;
    d.p.max_detections_ = total;
    ASSERT_EQ(d.run(&lw.ws), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.outputs[i]->n, 0);
  }
}

TEST(LowpMaskPostprocesser, BackgroundOnlyNoProposalsAndRefusals) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  // With K = 1 only the background class exists, so there are no deltas and nothing is detected.
  Detections k1(t, {0, 0, 10, 10}, {}, {2.0f}, 1);
  ASSERT_EQ(k1.run(&lw.ws), 0);
  EXPECT_EQ(k1.outputs[0]->n, 0);
  // No proposals: zero-row inputs give zero-record outputs.
  Detections r0(t, {}, {}, {}, 3);
  ASSERT_EQ(r0.run(&lw.ws), 0);
  EXPECT_EQ(r0.outputs[4]->n, 0);

  LogCapture log;
  // Two proposals with three classes: 2 * 8 deltas and 2 * 3 logits.
  Detections d(t, {0, 0, 10, 10, 5, 5, 9, 9}, std::vector<float>(16), std::vector<float>(6), 3);
  EXPECT_EQ(lowp_ops_mask_postprocesser_nhwc_f32("mp", &lw.ws, d.inputs, d.outputs, nullptr), ERR_LOWP_PARAM);
  std::vector<_vtensor_*> saved = d.inputs;
  // 7 delta channels, where K - 1 = 2 classes need 8.
  d.inputs[3] = t.f32({2, 7, 1, 1}, kNCHW, std::vector<float>(14));  // deltas one short
  EXPECT_EQ(d.run(&lw.ws), ERR_LOWP_PARAM);
  d.inputs = saved;
  d.inputs[4] = t.f32({2, 2, 1, 1}, kNCHW, std::vector<float>(4));  // logits of 2 classes, deltas of 3
  EXPECT_EQ(d.run(&lw.ws), ERR_LOWP_PARAM);
  d.inputs = saved;
  // Dropping the last input removes the logits.
  d.inputs.pop_back();
  EXPECT_EQ(d.run(&lw.ws), ERR_LOWP_PARAM);
  EXPECT_GE(log.count("ErrorCode = 0xf000b003"), 4);
  // The refusals leave the first output at the one record it was created with.
  EXPECT_EQ(d.outputs[0]->n, 1);
}

TEST(LowpDetect, QuantisedBackendNamesRunTheSameComputation) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  const Boxes props = {0, 0, 80, 100, 10, 10, 30, 30};
  // Two identical sets, one run under each backend's name, so their outputs can be compared
  // exactly.
  Detections a(t, props, std::vector<float>(8, 0.1f), {0, 1, 2, 0}, 2),
      b(t, props, std::vector<float>(8, 0.1f), {0, 1, 2, 0}, 2);
  ASSERT_EQ(a.run(&lw.ws), 0);
  // Registers the quantised backend's entries in the workspace, after which zest_find returns
  // them.
  impl_qopt_nhwc(&lw.ws);
  EXPECT_EQ(zest_find<OP_RCNN_PROPOSAL>(&lw.ws, IMPL_QOPT_NHWC), qopt_ops_rcnn_proposal_nhwc_f32);
  auto mask = zest_find<OP_MASK_POSTPROCESSOR>(&lw.ws, IMPL_QOPT_NHWC);
  ASSERT_EQ(mask, qopt_ops_mask_postprocesser_nhwc);
  ASSERT_EQ(mask("mp", &lw.ws, b.inputs, b.outputs, &b.p), 0);
  // Equal boxes and scores show that both names compute the same result.
  EXPECT_EQ(a.out(0, 4), b.out(0, 4));
  EXPECT_EQ(a.out(1, 1), b.out(1, 1));

  // Refused under the quantised backend's names: its own parameter code.
  LogCapture log;
  // Under the qopt name a missing parameter block returns ERR_QOPT_PARAM, not ERR_LOWP_PARAM.
  EXPECT_EQ(qopt_ops_rcnn_proposal_nhwc_f32("rp", &lw.ws, b.inputs, b.outputs, nullptr), ERR_QOPT_PARAM);
  b.inputs.pop_back();
  EXPECT_EQ(mask("mp", &lw.ws, b.inputs, b.outputs, &b.p), ERR_QOPT_PARAM);
}

}  // namespace
