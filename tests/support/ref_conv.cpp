/*
 * Builds convolution references on one traversal, for_each_tap, which yields every (output, input,
 * weight) offset triple whose input cell lies inside the input. Each overload folds those triples
 * into its own accumulator: a double sum plus a sum of absolute products for float data, and an
 * exact int64 sum of zero-point-shifted products for uint8. Both start from bias_start, which
 * writes each channel's bias in the output's layout so that its offsets match the ones the taps
 * use.
 */
#include "ref_conv.h"

#include <cmath>

#include "ref_layout.h"

namespace testsupport {

namespace {

// Calls tap(output offset, input offset, weight offset) for every tap of
// every output element that lies inside the input.
template <typename Tap>
void for_each_tap(const conv_geometry& g, int layout, int weight_layout, Tap&& tap) {
  const int in_per_group = g.in_c / g.group, out_per_group = g.out_c / g.group;
  const shape4 is{g.batch, g.in_c, g.in_h, g.in_w};
  const shape4 os{g.batch, g.out_c, g.out_h, g.out_w};
  const shape4 ws{g.out_c, in_per_group, g.kernel_h, g.kernel_w};
  for (int b = 0; b < g.batch; ++b)
    for (int o = 0; o < g.out_c; ++o) {
      // First input channel of o's group: with in_c 8, out_c 4 and group 2, in_per_group is 4 and
      // out_per_group is 2, so o = 3 gives 3 / 2 * 4 = 4 and reads channels 4 to 7.
      const int first_in = o / out_per_group * in_per_group;
      for (int oy = 0; oy < g.out_h; ++oy)
        for (int ox = 0; ox < g.out_w; ++ox) {
          const int64_t out = layout_offset(layout, os, b, o, oy, ox);
          for (int j = 0; j < in_per_group; ++j)
            for (int kr = 0; kr < g.kernel_h; ++kr)
              for (int kc = 0; kc < g.kernel_w; ++kc) {
                // Tap positions are computed in 64 bits; e.g. oy 2, stride 2, pad_top 1, kr 1,
                // dilation 2 gives input row 2*2 - 1 + 1*2 = 5. A negative row or column, or one
                // past the input, lies in the padding, and skipping it stands for a zero input.
                const int64_t iy = int64_t(oy) * g.stride_h - g.pad_top + int64_t(kr) * g.dilation_h;
                const int64_t ix = int64_t(ox) * g.stride_w - g.pad_left + int64_t(kc) * g.dilation_w;
                if (iy < 0 || iy >= g.in_h || ix < 0 || ix >= g.in_w) continue;
                tap(out, layout_offset(layout, is, b, first_in + j, int(iy), int(ix)),
                    layout_offset(weight_layout, ws, o, j, kr, kc));
              }
        }
    }
}

// Bias of every output element, in the output's order.
template <typename Acc, typename B>
std::vector<Acc> bias_start(const conv_geometry& g, int layout, const B* bias) {
  std::vector<Acc> out(conv_output_count(g), Acc(0));
  if (!bias) return out;
  // Every output element gets its channel's bias, written through the same layout offsets the taps
  // later add into.
  const shape4 os{g.batch, g.out_c, g.out_h, g.out_w};
  for (int b = 0; b < g.batch; ++b)
    for (int o = 0; o < g.out_c; ++o)
      for (int y = 0; y < g.out_h; ++y)
        for (int x = 0; x < g.out_w; ++x) out[layout_offset(layout, os, b, o, y, x)] = Acc(bias[o]);
  return out;
}

}  // namespace

size_t conv_input_count(const conv_geometry& g) { return shape4{g.batch, g.in_c, g.in_h, g.in_w}.count(); }

size_t conv_weight_count(const conv_geometry& g) {
  return shape4{g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w}.count();
}

size_t conv_output_count(const conv_geometry& g) {
  return shape4{g.batch, g.out_c, g.out_h, g.out_w}.count();
}

std::vector<double> conv_ref(const conv_geometry& g, int layout, const float* in, const float* weights,
                             int weight_layout, const float* bias, std::vector<double>* magnitude) {
  std::vector<double> out = bias_start<double>(g, layout, bias);
  std::vector<double> mag(out.size());
  // The magnitude starts from |bias|, so it scales the rounding of the whole sum, the bias
  // included.
  for (size_t i = 0; i < out.size(); ++i) mag[i] = std::fabs(out[i]);
  for_each_tap(g, layout, weight_layout, [&](int64_t o, int64_t i, int64_t w) {
    const double p = double(in[i]) * double(weights[w]);
    out[o] += p;
    mag[o] += std::fabs(p);
  });
  if (magnitude) *magnitude = std::move(mag);
  return out;
}

std::vector<int64_t> conv_ref(const conv_geometry& g, int layout, const uint8_t* in, int32_t in_zero_point,
                              const uint8_t* weights, int32_t weight_zero_point, int weight_layout,
                              const int32_t* bias) {
  std::vector<int64_t> out = bias_start<int64_t>(g, layout, bias);
  for_each_tap(g, layout, weight_layout, [&](int64_t o, int64_t i, int64_t w) {
    // Both factors are widened to 64 bits before the zero points are taken off, so neither the
    // products nor the running sum wrap at 32 bits.
    out[o] += (int64_t(in[i]) - in_zero_point) * (int64_t(weights[w]) - weight_zero_point);
  });
  return out;
}

}  // namespace testsupport
