// Plain definitions the QOPT kernels are checked against: the requantisation
// pipeline in 64-bit arithmetic and a direct quantised convolution (no
// padding buffer, no packing) over the logical weight order.
#pragma once

#include <cstdint>
#include <vector>

namespace qref {

enum class rounding { away, up };

// floor((acc * q + 2^30) / 2^31), then x / 2^s rounded (ties away from zero or
// toward +infinity), plus zp, saturated to a byte.
inline uint8_t requant(int32_t acc, int32_t q, int s, int zp, rounding mode) {
  const int64_t p = static_cast<int64_t>(acc) * q + (int64_t{1} << 30);
  const int64_t x = p >= 0 ? p / (int64_t{1} << 31) : -((-p + (int64_t{1} << 31) - 1) / (int64_t{1} << 31));
  int64_t r;
  if (s <= 0) {
    r = x;
  } else if (s > 62) {
    r = 0;
  } else {
    const int64_t half = int64_t{1} << (s - 1);
    const int64_t d = int64_t{1} << s;
    if (mode == rounding::up) {
      const int64_t v = x + half;
      r = v >= 0 ? v / d : -((-v + d - 1) / d);
    } else {
      r = x >= 0 ? (x + half) / d : -((-x + half) / d);
    }
  }
  const int64_t o = r + zp;
  return static_cast<uint8_t>(o < 0 ? 0 : (o > 255 ? 255 : o));
}

struct conv_case {
  int n = 1, in_c = 1, in_h = 1, in_w = 1, out_c = 1, out_h = 1, out_w = 1;
  int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  int pt = 0, pl = 0, pb = 0, pr = 0;
  bool depthwise = false;
};

// The output grid of a case's input, kernel, strides, dilations and pads.
inline int grid(int in, int k, int stride, int dilation, int pad_before, int pad_after) {
  const int window = dilation * (k - 1) + 1;
  const int padded = in + pad_before + pad_after;
  return padded < window ? 0 : (padded - window) / stride + 1;
}

// input: NHWC bytes; weights: [oc][ic][ky][kx] (dense) or [c][ky][kx]
// (depthwise); bias may be empty. Depthwise channels below a multiple of 8
// round ties up, the rest away from zero; dense ones round away.
inline std::vector<uint8_t> conv(const conv_case& k, const std::vector<uint8_t>& input, int in_zp,
                                 const std::vector<uint8_t>& weights, int w_zp,
                                 const std::vector<int32_t>& bias, int32_t q, int s, int out_zp) {
  std::vector<uint8_t> out(static_cast<size_t>(k.n) * k.out_h * k.out_w * k.out_c);
  const int c8 = k.in_c / 8 * 8;
  for (int b = 0; b < k.n; ++b)
    for (int oy = 0; oy < k.out_h; ++oy)
      for (int ox = 0; ox < k.out_w; ++ox)
        for (int oc = 0; oc < k.out_c; ++oc) {
          int64_t acc = bias.empty() ? 0 : bias[oc];
          const int ic0 = k.depthwise ? oc : 0;
          const int ic1 = k.depthwise ? oc + 1 : k.in_c;
          for (int ic = ic0; ic < ic1; ++ic)
            for (int ky = 0; ky < k.kh; ++ky)
              for (int kx = 0; kx < k.kw; ++kx) {
                const int iy = oy * k.sh - k.pt + ky * k.dh;
                const int ix = ox * k.sw - k.pl + kx * k.dw;
                if (iy < 0 || iy >= k.in_h || ix < 0 || ix >= k.in_w) continue;
                const int x = input[((static_cast<size_t>(b) * k.in_h + iy) * k.in_w + ix) * k.in_c + ic];
                const size_t wi = k.depthwise
                                      ? (static_cast<size_t>(oc) * k.kh + ky) * k.kw + kx
                                      : ((static_cast<size_t>(oc) * k.in_c + ic) * k.kh + ky) * k.kw + kx;
                acc += static_cast<int64_t>(x - in_zp) * (weights[wi] - w_zp);
              }
          const int32_t acc32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(acc)));
          const rounding mode = k.depthwise && oc < c8 ? rounding::up : rounding::away;
          out[((static_cast<size_t>(b) * k.out_h + oy) * k.out_w + ox) * k.out_c + oc] =
              requant(acc32, q, s, out_zp, mode);
        }
  return out;
}

}  // namespace qref
