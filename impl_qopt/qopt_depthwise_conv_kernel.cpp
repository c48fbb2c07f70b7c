// Depthwise kernels (channel multiplier 1) on int16 operands: values minus
// their zero points widened by multiply-accumulates into int32 accumulators
// that start from the bias and wrap in 32 bits as the reference sums do.
#include <algorithm>
#include <climits>
#include <cstring>

#include "qopt_conv.h"
#include "qrequant_neon.h"
#include "zest_neon.h"

void qopt_depthwise_weights_s16(const uint8_t* weights, int32_t zero_point, std::size_t count, int16_t* W) {
  for (std::size_t i = 0; i < count; ++i) W[i] = static_cast<int16_t>(weights[i] - zero_point);
}

namespace {

inline int32x4_t mla_low(int32x4_t acc, int16x8_t x, int16x8_t w) {
  return vmlal_s16(acc, vget_low_s16(x), vget_low_s16(w));
}

// The general kernel's channel group of 8 * N at x (pixel) and w (tap).
template <int N>
struct dw_group {
  int32x4_t acc[2 * N];

  void start(const int32_t* bias) {
    for (int i = 0; i < 2 * N; ++i) acc[i] = bias ? vld1q_s32(bias + 4 * i) : vdupq_n_s32(0);
  }
  void add(const uint8_t* x, uint8x8_t zero_point, const int16_t* w) {
    for (int i = 0; i < N; ++i) {
      const int16x8_t v = vreinterpretq_s16_u16(vsubl_u8(vld1_u8(x + 8 * i), zero_point));
      const int16x8_t k = vld1q_s16(w + 8 * i);
      acc[2 * i] = mla_low(acc[2 * i], v, k);
      acc[2 * i + 1] = vmlal_high_s16(acc[2 * i + 1], v, k);
    }
  }
  void store(const qopt_requant_lanes& r, uint8_t* out) const {
    for (int i = 0; i < N; ++i) vst1_u8(out + 8 * i, qopt_requant8<false>(acc[2 * i], acc[2 * i + 1], r));
  }
};

// f(input pixel index, tap index) for each tap of the window at (iy0, ix0)
// that lies inside the image.
template <class F>
inline void for_each_tap(const conv_geometry& g, int iy0, int ix0, F&& f) {
  for (int ky = 0; ky < g.kernel_h; ++ky) {
    const int iy = iy0 + ky * g.dilation_h;
    if (iy < 0 || iy >= g.in_h) continue;
    for (int kx = 0; kx < g.kernel_w; ++kx) {
      const int ix = ix0 + kx * g.dilation_w;
      if (ix < 0 || ix >= g.in_w) continue;
      f(static_cast<std::size_t>(iy) * g.in_w + ix, static_cast<std::size_t>(ky) * g.kernel_w + kx);
    }
  }
}

// One output pixel's channels [c, c + 8 * N).
template <int N>
void dw_pixel_group(const uint8_t* in, uint8x8_t zero_point, const int16_t* W, const int32_t* bias,
                    const conv_geometry& g, int iy0, int ix0, int c, const qopt_requant_lanes& r,
                    uint8_t* o) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  dw_group<N> grp;
  grp.start(bias ? bias + c : nullptr);
  for_each_tap(g, iy0, ix0, [&](std::size_t px, std::size_t tap) {
    grp.add(in + px * C + c, zero_point, W + tap * C + c);
  });
  grp.store(r, o + c);
}

}  // namespace

void qopt_depthwise_common_image(const uint8_t* in, int32_t in_zp, const int16_t* W, const int32_t* bias,
                                 const conv_geometry& g, const qopt_requant& rq, uint8_t* out) {
  const int C = g.in_c;
  const int C16 = C / 16 * 16;
  const int C8 = C / 8 * 8;
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  const uint8x8_t z = vdup_n_u8(static_cast<uint8_t>(in_zp));
  for (int oy = 0; oy < g.out_h; ++oy) {
    const int iy0 = oy * g.stride_h - g.pad_top;
    for (int ox = 0; ox < g.out_w; ++ox) {
      const int ix0 = ox * g.stride_w - g.pad_left;
      uint8_t* o = out + (static_cast<std::size_t>(oy) * g.out_w + ox) * C;
      for (int c = 0; c < C16; c += 16) dw_pixel_group<2>(in, z, W, bias, g, iy0, ix0, c, r, o);
      if (C8 > C16) dw_pixel_group<1>(in, z, W, bias, g, iy0, ix0, C16, r, o);
      // The last channels one by one, ties away from zero.
      for (int c = C8; c < C; ++c) {
        uint32_t acc = bias ? static_cast<uint32_t>(bias[c]) : 0u;
        for_each_tap(g, iy0, ix0, [&](std::size_t px, std::size_t tap) {
          acc += static_cast<uint32_t>((in[px * C + c] - in_zp) * W[tap * C + c]);
        });
        o[c] = qopt_requant_away(static_cast<int32_t>(acc), rq);
      }
    }
  }
}

std::size_t qopt_depthwise_3x3_window_values(const conv_geometry& g) {
  return 3 * static_cast<std::size_t>(g.padded_w()) * g.in_c;
}

namespace {

// One output pixel of a channel group: x[ky] at its window's first column.
inline void dw3x3_pixel(const int16_t* const x[3], std::size_t C, const int16x8_t w[9], int32x4_t b_lo,
                        int32x4_t b_hi, const qopt_requant_lanes& r, uint8_t* o) {
  int32x4_t lo = b_lo, hi = b_hi;
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      const int16x8_t v = vld1q_s16(x[ky] + kx * C);
      lo = mla_low(lo, v, w[ky * 3 + kx]);
      hi = vmlal_high_s16(hi, v, w[ky * 3 + kx]);
    }
  }
  vst1_u8(o, qopt_requant8<false>(lo, hi, r));
}

// Two neighbouring pixels share 3 - S of their columns: 3 + S column loads
// per window row serve both.
template <int S>
inline void dw3x3_pixel_pair(const int16_t* const x[3], std::size_t C, const int16x8_t w[9], int32x4_t b_lo,
                             int32x4_t b_hi, const qopt_requant_lanes& r, uint8_t* o) {
  int32x4_t lo0 = b_lo, hi0 = b_hi, lo1 = b_lo, hi1 = b_hi;
  for (int ky = 0; ky < 3; ++ky) {
    int16x8_t v[3 + S];
    for (int k = 0; k < 3 + S; ++k) v[k] = vld1q_s16(x[ky] + k * C);
    for (int kx = 0; kx < 3; ++kx) {
      const int16x8_t& wt = w[ky * 3 + kx];
      lo0 = mla_low(lo0, v[kx], wt);
      hi0 = vmlal_high_s16(hi0, v[kx], wt);
      lo1 = mla_low(lo1, v[kx + S], wt);
      hi1 = vmlal_high_s16(hi1, v[kx + S], wt);
    }
  }
  vst1_u8(o, qopt_requant8<false>(lo0, hi0, r));
  vst1_u8(o + C, qopt_requant8<false>(lo1, hi1, r));
}

// One output row, channel groups of 8: a group's nine weights and bias stay
// in registers along the row; S is the stride.
template <int S>
void dw3x3_row(const int16_t* const win[3], const int16_t* W, const int32_t* bias, int C, int out_w,
               const qopt_requant_lanes& r, uint8_t* out) {
  const std::size_t c_step = static_cast<std::size_t>(C);
  const std::size_t step = S * c_step;
  for (int c = 0; c < C; c += 8) {
    int16x8_t w[9];
    for (int t = 0; t < 9; ++t) w[t] = vld1q_s16(W + t * c_step + c);
    const int32x4_t b_lo = vld1q_s32(bias + c);
    const int32x4_t b_hi = vld1q_s32(bias + c + 4);
    const int16_t* x[3] = {win[0] + c, win[1] + c, win[2] + c};
    uint8_t* o = out + c;
    int ox = 0;
    for (; ox + 2 <= out_w; ox += 2, o += 2 * c_step) {
      dw3x3_pixel_pair<S>(x, c_step, w, b_lo, b_hi, r, o);
      for (auto& p : x) p += 2 * step;
    }
    if (ox < out_w) dw3x3_pixel(x, c_step, w, b_lo, b_hi, r, o);
  }
}

}  // namespace

void qopt_depthwise_3x3_rows(const uint8_t* in, int32_t in_zp, const int16_t* W, const int32_t* bias,
                             const conv_geometry& g, const qopt_requant& rq, int16_t* window, int row_begin,
                             int row_end, uint8_t* out) {
  const int C = g.in_c;
  const std::size_t row_values = static_cast<std::size_t>(g.padded_w()) * C;
  int16_t* rows[3] = {window, window + row_values, window + 2 * row_values};
  // Which input row each window row holds; each row is converted once per
  // task while the window slides.
  int held[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  const std::size_t left = static_cast<std::size_t>(g.pad_left) * C;
  const int run = g.in_w * C;
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  for (int oy = row_begin; oy < row_end; ++oy) {
    const int16_t* win[3];
    for (int ky = 0; ky < 3; ++ky) {
      const int iy = oy * g.stride_h - g.pad_top + ky;
      const int slot = ((iy % 3) + 3) % 3;
      int16_t* row = rows[slot];
      if (held[slot] != iy) {
        held[slot] = iy;
        if (iy < 0 || iy >= g.in_h) {
          std::fill(row, row + row_values, int16_t{0});
        } else {
          std::fill(row, row + left, int16_t{0});
          qopt_widen_s16(in + static_cast<std::size_t>(iy) * run, in_zp, static_cast<std::size_t>(run), row + left);
          std::fill(row + left + run, row + row_values, int16_t{0});
        }
      }
      win[ky] = row;
    }
    uint8_t* o = out + static_cast<std::size_t>(oy) * g.out_w * C;
    if (g.stride_w == 1) {
      dw3x3_row<1>(win, W, bias, C, g.out_w, r, o);
    } else {
      dw3x3_row<2>(win, W, bias, C, g.out_w, r, o);
    }
  }
}
