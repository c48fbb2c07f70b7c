/*
 * Draws random convolution and pooling geometries for tests and prints them for failure messages.
 * Each generator cycles six flavours by its own draw count, so six consecutive draws of one kind
 * cover each flavour once. draw_axis picks each axis's input size and pads, conv and pool add
 * kernels, strides, channels and outputs, and the case lists come from a new generator made from
 * the seed.
 */
#include "geometry_gen.h"

#include <algorithm>

std::ostream& operator<<(std::ostream& os, const conv_geometry& g) {
  return os << "conv n" << g.batch << " in " << g.in_c << "x" << g.in_h << "x" << g.in_w << " out " << g.out_c
            << "x" << g.out_h << "x" << g.out_w << " k " << g.kernel_h << "x" << g.kernel_w << " s "
            << g.stride_h << "," << g.stride_w << " d " << g.dilation_h << "," << g.dilation_w
            << " pad(t,l,b,r) " << g.pad_top << "," << g.pad_left << "," << g.pad_bottom << "," << g.pad_right
            << " group " << g.group;
}

std::ostream& operator<<(std::ostream& os, const pool_geometry& g) {
  return os << "pool n" << g.batch << " c " << g.channels << " in " << g.in_h << "x" << g.in_w << " out "
            << g.out_h << "x" << g.out_w << " k " << g.kernel_h << "x" << g.kernel_w << " s " << g.stride_h
            << "," << g.stride_w << " pad(t,l,b,r) " << g.pad_top << "," << g.pad_left << "," << g.pad_bottom
            << "," << g.pad_right;
}

namespace testsupport {

namespace {

enum flavour { kPlain, kLanes, kAsymmetricPads, kKernelOverInput, kStride2Odd, kBatch2, kFlavours };

// One spatial axis: input size and the pads before and after, for a window
// of `window` input cells at `stride`.
struct axis {
  int in, before, after;
};

// Returns one axis's input size and pads for a window of `window` cells; the kernel-over-input
// flavour makes the input smaller than the window and pads it just enough.
template <typename Draw>
axis draw_axis(Draw&& r, flavour f, int window, int stride, int max_pad, int max_size) {
  const int cap = std::min(max_pad, window - 1);  // no pad covers a whole window
  axis a{};
  if (f == kKernelOverInput && window >= 2) {
    a.in = r(1, window - 1);
    // Enough padding for one window, each pad below the window.
    const int need = window - a.in;
    // For window 5 and input 2, need is 3 and total is drawn from 3 to 5; before is then bounded
    // so neither pad exceeds 4.
    const int total = r(need, std::min(need + 2, 2 * (window - 1)));
    a.before = r(std::max(0, total - (window - 1)), std::min(total, window - 1));
    a.after = total - a.before;
    return a;
  }
  a.before = r(0, cap);
  if (f == kAsymmetricPads && cap >= 1) {
    a.after = r(0, cap - 1);
    // Drawing from one value fewer and stepping over before keeps after different from it: with
    // cap 2 and before 1, after is 0 or 2.
    if (a.after >= a.before) ++a.after;
  } else {
    a.after = r(0, 1) ? a.before : r(0, cap);
  }
  // lo makes the padded input hold at least one window and the input at least one cell; taking the
  // max with max_size keeps the range from inverting.
  const int lo = std::max(1, window - a.before - a.after);
  a.in = r(lo, std::max(lo, max_size));
  // An even input becomes odd by stepping down, or up when already at lo: with lo 4, input 6 gives
  // 5 and input 4 gives 5.
  if (f == kStride2Odd && stride == 2 && a.in % 2 == 0) a.in += a.in > lo ? -1 : 1;
  return a;
}

}  // namespace

// With lanes, picks one of the fixed counts not above max; if none fits, or without lanes, draws
// from 1 to max, at least 1.
int geometry_gen::channels(int max, bool lanes) {
  // One past, or short of, a multiple of 4, 8 and 16 lanes.
  static const int kRemainders[] = {3, 5, 7, 9, 12, 13, 15, 17, 19, 20, 23, 25, 28, 31, 33};
  if (lanes) {
    std::vector<int> fit;
    for (int c : kRemainders)
      if (c <= max) fit.push_back(c);
    if (!fit.empty()) return pick(fit);
  }
  return draw(1, std::max(1, max));
}

conv_geometry geometry_gen::conv(const conv_gen_options& o) {
  const flavour f = flavour(conv_draws_++ % kFlavours);
  auto r = [this](int lo, int hi) { return draw(lo, hi); };
  conv_geometry g{};
  g.kernel_h = pick(o.kernels);
  g.kernel_w = o.square_kernel ? g.kernel_h : pick(o.kernels);
  // The stride-2 flavour forces stride 2 on both axes, but only if 2 is among the allowed strides.
  const bool stride2 = f == kStride2Odd && std::count(o.strides.begin(), o.strides.end(), 2) > 0;
  g.stride_h = stride2 ? 2 : pick(o.strides);
  g.stride_w = stride2 || o.same_strides ? g.stride_h : pick(o.strides);
  g.dilation_h = pick(o.dilations);
  g.dilation_w = pick(o.dilations);
  const axis y = draw_axis(r, f, int(g.window_h()), g.stride_h, o.max_pad, o.max_size);
  const axis x = draw_axis(r, f, int(g.window_w()), g.stride_w, o.max_pad, o.max_size);
  g.in_h = y.in, g.pad_top = y.before, g.pad_bottom = y.after;
  g.in_w = x.in, g.pad_left = x.before, g.pad_right = x.after;
  g.batch = f == kBatch2 ? std::min(2, o.max_batch) : 1;

  conv_kind kind = o.kind;
  // Under any, draws below 2 give dense, 2 gives grouped and the rest depthwise.
  if (kind == conv_kind::any) {
    const int k = draw(0, 3);
    kind = k < 2 ? conv_kind::dense : k == 2 ? conv_kind::grouped : conv_kind::depthwise;
  }
  const bool lanes = f == kLanes;
  // At least 2, so the group draw below has a range of 2 or more and depthwise gets at least two
  // channels.
  const int max_c = std::max(2, o.max_channels);
  switch (kind) {
    case conv_kind::grouped: {
      g.group = draw(2, std::min(4, max_c));
      // Both channel counts are multiples of group: with max_c 8 and group 3, each is 3 or 6.
      g.in_c = g.group * draw(1, std::max(1, max_c / g.group));
      g.out_c = g.group * draw(1, std::max(1, max_c / g.group));
      break;
    }
    case conv_kind::depthwise:
      g.in_c = std::max(2, channels(max_c, lanes));
      g.group = g.in_c;
      // Depthwise has group equal to in_c, and out_c a multiple of it up to max_depth_multiplier
      // times.
      g.out_c = g.in_c * draw(1, std::max(1, o.max_depth_multiplier));
      break;
    default:
      g.group = 1;
      g.in_c = channels(o.max_channels, lanes);
      g.out_c = channels(o.max_channels, lanes);
  }
  g.out_h = g.grid_h();
  g.out_w = g.grid_w();
  return g;
}

pool_geometry geometry_gen::pool(const pool_gen_options& o) {
  const flavour f = flavour(pool_draws_++ % kFlavours);
  auto r = [this](int lo, int hi) { return draw(lo, hi); };
  pool_geometry g{};
  g.kernel_h = pick(o.kernels);
  g.kernel_w = o.square_kernel ? g.kernel_h : pick(o.kernels);
  const bool stride2 = f == kStride2Odd && std::count(o.strides.begin(), o.strides.end(), 2) > 0;
  g.stride_h = stride2 ? 2 : pick(o.strides);
  g.stride_w = stride2 || o.same_strides ? g.stride_h : pick(o.strides);
  const axis y = draw_axis(r, f, g.kernel_h, g.stride_h, o.max_pad, o.max_size);
  const axis x = draw_axis(r, f, g.kernel_w, g.stride_w, o.max_pad, o.max_size);
  g.in_h = y.in, g.pad_top = y.before, g.pad_bottom = y.after;
  g.in_w = x.in, g.pad_left = x.before, g.pad_right = x.after;
  g.batch = f == kBatch2 ? std::min(2, o.max_batch) : 1;
  g.channels = channels(std::max(1, o.max_channels), f == kLanes);

  const bool ceil = o.ceil_mode && draw(0, 1);
  auto extent = [&](int in, int before, int after, int kernel, int stride) {
    const int span = in + before + after - kernel;
    int out = (ceil ? (span + stride - 1) / stride : span / stride) + 1;
    // The last window starts inside the padded input, or inside the input.
    const int end = o.overlap_input ? in : in + after;
    while (out > 1 && (out - 1) * stride - before >= end) --out;
    return out;
  };
  g.out_h = extent(g.in_h, g.pad_top, g.pad_bottom, g.kernel_h, g.stride_h);
  g.out_w = extent(g.in_w, g.pad_left, g.pad_right, g.kernel_w, g.stride_w);
  return g;
}

std::vector<conv_geometry> conv_cases(uint32_t seed, int count, const conv_gen_options& o) {
  geometry_gen gen(seed);
  std::vector<conv_geometry> v;
  for (int i = 0; i < count; ++i) v.push_back(gen.conv(o));
  return v;
}

std::vector<pool_geometry> pool_cases(uint32_t seed, int count, const pool_gen_options& o) {
  geometry_gen gen(seed);
  std::vector<pool_geometry> v;
  for (int i = 0; i < count; ++i) v.push_back(gen.pool(o));
  return v;
}

// Copies the geometry into opp_conv in its field order, with the last four fields set to fixed
// values.
opp_conv conv_record(const conv_geometry& g) {
  return opp_conv{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top,    g.pad_left,   g.pad_bottom,
                  g.pad_right, g.stride_h, g.stride_w, g.dilation_h, g.dilation_w, g.group,
                  0,           1,          0,          -1.0f};
}

opp_pooling pool_record(const pool_geometry& g) {
  return opp_pooling{g.kernel_h, g.kernel_w, g.stride_h,   g.stride_w,
                     g.pad_top,  g.pad_left, g.pad_bottom, g.pad_right};
}

}  // namespace testsupport
