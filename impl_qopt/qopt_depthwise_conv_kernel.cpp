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

#define QOPT_INLINE __attribute__((always_inline)) inline

// One pixel's accumulators of a group of 8 channels.
struct acc8 {
  int32x4_t lo, hi;
};

// A group's nine weight vectors, by kernel row (r0, r1, r2) and column: named,
// never indexed, so that they stay in registers along a row at every level.
struct taps3 {
  int16x8_t k0, k1, k2;
};

QOPT_INLINE taps3 load_taps3(const int16_t* W, std::size_t C) {
  return {vld1q_s16(W), vld1q_s16(W + C), vld1q_s16(W + 2 * C)};
}

QOPT_INLINE void mla8(acc8& a, int16x8_t v, int16x8_t k) {
  a.lo = mla_low(a.lo, v, k);
  a.hi = vmlal_high_s16(a.hi, v, k);
}

QOPT_INLINE void store_acc8(const acc8& a, const qopt_requant_lanes& r, uint8_t* o) {
  vst1_u8(o, qopt_requant8<false>(a.lo, a.hi, r));
}

// One window row of one output pixel (x at its first column).
QOPT_INLINE void dw_row(const int16_t* x, std::size_t C, const taps3& k, acc8& a) {
  mla8(a, vld1q_s16(x), k.k0);
  mla8(a, vld1q_s16(x + C), k.k1);
  mla8(a, vld1q_s16(x + 2 * C), k.k2);
}

// One window row of two neighbouring pixels, which share 3 - S of their
// columns: 3 + S column loads serve both.
template <int S>
QOPT_INLINE void dw_row_pair(const int16_t* x, std::size_t C, const taps3& k, acc8& a, acc8& b) {
  const int16x8_t v0 = vld1q_s16(x), v1 = vld1q_s16(x + C), v2 = vld1q_s16(x + 2 * C),
                  v3 = vld1q_s16(x + 3 * C);
  mla8(a, v0, k.k0);
  mla8(a, v1, k.k1);
  mla8(a, v2, k.k2);
  if constexpr (S == 1) {
    mla8(b, v1, k.k0);
    mla8(b, v2, k.k1);
    mla8(b, v3, k.k2);
  } else {
    const int16x8_t v4 = vld1q_s16(x + 4 * C);
    mla8(b, v2, k.k0);
    mla8(b, v3, k.k1);
    mla8(b, v4, k.k2);
  }
}

// One output row, channel groups of 8: a group's nine weights and bias stay
// in registers along the row; S is the stride.
template <int S>
void dw3x3_row(const int16_t* const win[3], const int16_t* W, const int32_t* bias, int C, int out_w,
               const qopt_requant_lanes& r, uint8_t* out) {
  const std::size_t c_step = static_cast<std::size_t>(C);
  const std::size_t step = S * c_step;
  for (int c = 0; c < C; c += 8) {
    const taps3 k0 = load_taps3(W + c, c_step), k1 = load_taps3(W + 3 * c_step + c, c_step),
                k2 = load_taps3(W + 6 * c_step + c, c_step);
    const acc8 b0{vld1q_s32(bias + c), vld1q_s32(bias + c + 4)};
    const int16_t* x0 = win[0] + c;
    const int16_t* x1 = win[1] + c;
    const int16_t* x2 = win[2] + c;
    uint8_t* o = out + c;
    int ox = 0;
    for (; ox + 2 <= out_w; ox += 2, o += 2 * c_step) {
      acc8 a = b0, b = b0;
      dw_row_pair<S>(x0, c_step, k0, a, b);
      dw_row_pair<S>(x1, c_step, k1, a, b);
      dw_row_pair<S>(x2, c_step, k2, a, b);
      store_acc8(a, r, o);
      store_acc8(b, r, o + c_step);
      x0 += 2 * step;
      x1 += 2 * step;
      x2 += 2 * step;
    }
    if (ox < out_w) {
      acc8 a = b0;
      dw_row(x0, c_step, k0, a);
      dw_row(x1, c_step, k1, a);
      dw_row(x2, c_step, k2, a);
      store_acc8(a, r, o);
    }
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
          qopt_widen_s16(in + static_cast<std::size_t>(iy) * run, in_zp, static_cast<std::size_t>(run),
                         row + left);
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
