// The packed convolution kernels behind every dense QOPT variant with a bias:
// the general one (the packed and direct forms, the 1x1 family) and the 3x3
// stride-1 one of the portrait decoder. 4 output pixels x 8 output channels a
// step, int16 operands (values minus their zero points) widened into int32
// accumulators by one multiply-accumulate by lane per weight vector and input
// value, kept in registers through the whole window.
#include <algorithm>
#include <cstring>

#include "qopt_conv.h"
#include "qopt_pack.h"
#include "qrequant_neon.h"
#include "zest_neon.h"

namespace {

#define QOPT_INLINE __attribute__((always_inline)) inline

struct window {
  const int16_t* x0;     // padded input at the window of pixel 0
  std::size_t px_step;   // values between two output pixels' windows
  std::size_t row_step;  // values between two padded rows
  int kh;
  int row_taps;  // kw * in_c: one window row, contiguous in P and in the weights
};

// One pixel's accumulators of a block of 8 channels (lanes 0-3 and 4-7).
struct px8 {
  int32x4_t lo, hi;
};

// Four pixels of a block of 8 channels: named, never indexed, so that no
// compiler at any level keeps them in memory.
struct quad8 {
  px8 p0, p1, p2, p3;
};

QOPT_INLINE px8 bias8(const int32_t* bias) { return {vld1q_s32(bias), vld1q_s32(bias + 4)}; }

QOPT_INLINE quad8 quad_from(px8 b) { return {b, b, b, b}; }

// The weight vectors of four consecutive input values (value i's 8 lanes).
struct w4x8 {
  int16x8_t v0, v1, v2, v3;
};

QOPT_INLINE w4x8 load_w4x8(const int16_t* w) {
  return {vld1q_s16(w), vld1q_s16(w + 8), vld1q_s16(w + 16), vld1q_s16(w + 24)};
}

// Four consecutive input values of one pixel (x) times their weight vectors
// into the pixel's accumulators.
QOPT_INLINE void mac4(px8& a, const w4x8& w, int16x4_t x) {
  a.lo = zest_vmlal4_lane_s16(a.lo, vget_low_s16(w.v0), vget_low_s16(w.v1), vget_low_s16(w.v2),
                              vget_low_s16(w.v3), x);
  a.hi = zest_vmlal4_high_lane_s16(a.hi, w.v0, w.v1, w.v2, w.v3, x);
}

// The same with input values 4 to 7 of x.
QOPT_INLINE void mac4_hi(px8& a, const w4x8& w, int16x8_t x) {
  a.lo = zest_vmlal4_laneq_hi_s16(a.lo, vget_low_s16(w.v0), vget_low_s16(w.v1), vget_low_s16(w.v2),
                                  vget_low_s16(w.v3), x);
  a.hi = zest_vmlal4_high_laneq_hi_s16(a.hi, w.v0, w.v1, w.v2, w.v3, x);
}

// Eight consecutive input values of one pixel: w the first four's weights,
// w_hi the last four's.
QOPT_INLINE void mac8(px8& a, const w4x8& w, const w4x8& w_hi, int16x8_t x) {
  mac4(a, w, vget_low_s16(x));
  mac4_hi(a, w_hi, x);
}

QOPT_INLINE void quad_mac8(quad8& a, const w4x8& w, const w4x8& w_hi, int16x8_t x0, int16x8_t x1,
                           int16x8_t x2, int16x8_t x3) {
  mac8(a.p0, w, w_hi, x0);
  mac8(a.p1, w, w_hi, x1);
  mac8(a.p2, w, w_hi, x2);
  mac8(a.p3, w, w_hi, x3);
}

// The same weights into four pixels.
QOPT_INLINE void quad_mac4(quad8& a, const w4x8& w, int16x4_t x0, int16x4_t x1, int16x4_t x2, int16x4_t x3) {
  mac4(a.p0, w, x0);
  mac4(a.p1, w, x1);
  mac4(a.p2, w, x2);
  mac4(a.p3, w, x3);
}

// One weight vector times one input value (window rows of 3-channel inputs).
QOPT_INLINE void mac1(px8& a, int16x8_t w, int16_t x) {
  a.lo = vmlal_n_s16(a.lo, vget_low_s16(w), x);
  a.hi = vmlal_n_s16(a.hi, vget_high_s16(w), x);
}

// Eight bytes, or the first `valid` of them at the end of out_c.
QOPT_INLINE void store8(const px8& a, const qopt_requant_lanes& r, uint8_t* o, int valid) {
  const uint8x8_t bytes = qopt_requant8<true>(a.lo, a.hi, r);
  if (valid == 8) {
    vst1_u8(o, bytes);
  } else {
    uint8_t tail[8];
    vst1_u8(tail, bytes);
    std::memcpy(o, tail, static_cast<std::size_t>(valid));
  }
}

QOPT_INLINE void quad_store(const quad8& a, const qopt_requant_lanes& r, uint8_t* o, std::size_t step,
                            int valid) {
  store8(a.p0, r, o, valid);
  store8(a.p1, r, o + step, valid);
  store8(a.p2, r, o + 2 * step, valid);
  store8(a.p3, r, o + 3 * step, valid);
}

// 4 pixels x 8 channels: w is the block's packed weights (tap, channel, lane).
// Accumulators wrap in 32 bits as the reference sums do.
QOPT_INLINE void block_quad(const window& win, const int16_t* __restrict w, const int32_t* bias,
                            const qopt_requant_lanes& r, uint8_t* out, std::size_t out_px_step, int valid) {
  quad8 a = quad_from(bias8(bias));
  const std::size_t s = win.px_step;
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 8 <= win.row_taps; k += 8, w += 64) {
      quad_mac8(a, load_w4x8(w), load_w4x8(w + 32), vld1q_s16(xr + k), vld1q_s16(xr + s + k),
                vld1q_s16(xr + 2 * s + k), vld1q_s16(xr + 3 * s + k));
    }
    for (; k + 4 <= win.row_taps; k += 4, w += 32) {
      quad_mac4(a, load_w4x8(w), vld1_s16(xr + k), vld1_s16(xr + s + k), vld1_s16(xr + 2 * s + k),
                vld1_s16(xr + 3 * s + k));
    }
    // Window rows whose length is not a multiple of 4 (3-channel inputs).
    for (; k < win.row_taps; ++k, w += 8) {
      const int16x8_t wv = vld1q_s16(w);
      mac1(a.p0, wv, xr[k]);
      mac1(a.p1, wv, xr[s + k]);
      mac1(a.p2, wv, xr[2 * s + k]);
      mac1(a.p3, wv, xr[3 * s + k]);
    }
  }
  quad_store(a, r, out, out_px_step, valid);
}

// The same for a window of one row whose length is a multiple of 8 (the
// 1x1 layers): one loop, nothing around it.
QOPT_INLINE void block_quad_row8(const window& win, const int16_t* __restrict w, const int32_t* bias,
                                 const qopt_requant_lanes& r, uint8_t* out, std::size_t out_px_step, int valid) {
  quad8 a = quad_from(bias8(bias));
  const int16_t* __restrict x0 = win.x0;
  const int16_t* __restrict x1 = x0 + win.px_step;
  const int16_t* __restrict x2 = x1 + win.px_step;
  const int16_t* __restrict x3 = x2 + win.px_step;
  for (int k = 0; k < win.row_taps; k += 8, w += 64) {
    quad_mac8(a, load_w4x8(w), load_w4x8(w + 32), vld1q_s16(x0 + k), vld1q_s16(x1 + k), vld1q_s16(x2 + k),
              vld1q_s16(x3 + k));
  }
  quad_store(a, r, out, out_px_step, valid);
}

// One pixel x 8 channels.
QOPT_INLINE void block_single(const window& win, const int16_t* __restrict w, const int32_t* bias,
                              const qopt_requant_lanes& r, uint8_t* out, int valid) {
  px8 a = bias8(bias);
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 4 <= win.row_taps; k += 4, w += 32) mac4(a, load_w4x8(w), vld1_s16(xr + k));
    for (; k < win.row_taps; ++k, w += 8) mac1(a, vld1q_s16(w), xr[k]);
  }
  store8(a, r, out, valid);
}

// Four lanes of a block of 4 channels (weights: tap, channel, 4 lanes).
struct w4x4 {
  int16x4_t v0, v1, v2, v3;
};

// Lanes is the packed form's block width: 4, or 8 for the first 4 lanes of a
// block of 8.
template <int Lanes>
QOPT_INLINE w4x4 load_w4x4(const int16_t* w) {
  return {vld1_s16(w), vld1_s16(w + Lanes), vld1_s16(w + 2 * Lanes), vld1_s16(w + 3 * Lanes)};
}

QOPT_INLINE void mac4x4(int32x4_t& a, const w4x4& w, int16x4_t x) {
  a = zest_vmlal4_lane_s16(a, w.v0, w.v1, w.v2, w.v3, x);
}

// Four bytes, or the first `valid` of them at the end of out_c.
QOPT_INLINE void store4(int32x4_t a, const qopt_requant_lanes& r, uint8_t* o, int valid) {
  const uint32_t four = vget_lane_u32(vreinterpret_u32_u8(qopt_requant4<true>(a, r)), 0);
  if (valid == 4) {
    std::memcpy(o, &four, sizeof four);
  } else {
    uint8_t bytes[4];
    std::memcpy(bytes, &four, sizeof four);
    std::memcpy(o, bytes, static_cast<std::size_t>(valid));
  }
}

// 4 pixels x 4 channels: the blocks of 4 of the n4 form (Lanes 4), or the
// first 4 lanes of a last block of 8 with at most 4 channels left (Lanes 8),
// which then takes half the multiply-accumulates of a block of 8.
template <int Lanes>
QOPT_INLINE void block4_quad(const window& win, const int16_t* __restrict w, const int32_t* bias,
                             const qopt_requant_lanes& r, uint8_t* out, std::size_t out_px_step, int valid) {
  int32x4_t a0 = vld1q_s32(bias), a1 = a0, a2 = a0, a3 = a0;
  const std::size_t s = win.px_step;
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 4 <= win.row_taps; k += 4, w += 4 * Lanes) {
      const w4x4 wv = load_w4x4<Lanes>(w);
      mac4x4(a0, wv, vld1_s16(xr + k));
      mac4x4(a1, wv, vld1_s16(xr + s + k));
      mac4x4(a2, wv, vld1_s16(xr + 2 * s + k));
      mac4x4(a3, wv, vld1_s16(xr + 3 * s + k));
    }
    for (; k < win.row_taps; ++k, w += Lanes) {
      const int16x4_t wv = vld1_s16(w);
      a0 = vmlal_n_s16(a0, wv, xr[k]);
      a1 = vmlal_n_s16(a1, wv, xr[s + k]);
      a2 = vmlal_n_s16(a2, wv, xr[2 * s + k]);
      a3 = vmlal_n_s16(a3, wv, xr[3 * s + k]);
    }
  }
  store4(a0, r, out, valid);
  store4(a1, r, out + out_px_step, valid);
  store4(a2, r, out + 2 * out_px_step, valid);
  store4(a3, r, out + 3 * out_px_step, valid);
}

// One pixel x 4 channels.
QOPT_INLINE void block4_single(const window& win, const int16_t* __restrict w, const int32_t* bias,
                               const qopt_requant_lanes& r, uint8_t* out) {
  int32x4_t a = vld1q_s32(bias);
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 4 <= win.row_taps; k += 4, w += 16) mac4x4(a, load_w4x4<4>(w), vld1_s16(xr + k));
    for (; k < win.row_taps; ++k, w += 4) a = vmlal_n_s16(a, vld1_s16(w), xr[k]);
  }
  store4(a, r, out, 4);
}

// Four pixels (Quad) or one, output at `o`, through the range's blocks of 8
// (Four false) or 4 channels. Of blocks of 8, only the last can be partial:
// the full ones store whole, and four pixels with at most 4 channels left in
// the last take its first 4 lanes only.
template <bool Quad, bool Four>
void pixel_blocks(const window& win, const int16_t* packed, const int32_t* padded_bias, std::size_t K,
                  const conv_geometry& g, const qopt_requant_lanes& r, const qopt_packed_range& range,
                  uint8_t* o) {
  constexpr int lanes = Four ? 4 : 8;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  if constexpr (Four) {
    for (int b = range.block_begin; b < range.block_end; ++b) {
      const int16_t* w = packed + lanes * static_cast<std::size_t>(b) * K;
      if constexpr (Quad) {
        block4_quad<4>(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, 4);
      } else {
        block4_single(win, w, padded_bias + lanes * b, r, o + lanes * b);
      }
    }
    return;
  }
  const int full_end = std::min(range.block_end, g.out_c / 8);
  const bool row8 = win.kh == 1 && win.row_taps % 8 == 0;
  for (int b = range.block_begin; b < full_end; ++b) {
    const int16_t* w = packed + lanes * static_cast<std::size_t>(b) * K;
    if constexpr (Quad) {
      if (row8) {
        block_quad_row8(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, 8);
      } else {
        block_quad(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, 8);
      }
    } else {
      block_single(win, w, padded_bias + lanes * b, r, o + lanes * b, 8);
    }
  }
  for (int b = std::max(range.block_begin, full_end); b < range.block_end; ++b) {
    const int16_t* w = packed + lanes * static_cast<std::size_t>(b) * K;
    const int valid = g.out_c - 8 * b;
    if constexpr (Quad) {
      if (valid <= 4) {
        block4_quad<8>(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, valid);
      } else {
        block_quad(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, valid);
      }
    } else {
      block_single(win, w, padded_bias + lanes * b, r, o + lanes * b, valid);
    }
  }
}

// 3x3 stride 1, in_c a multiple of 4. For one kernel row and group of 4
// input channels (xr at the group, C values between pixels), the padded
// pixels the outputs read are loaded once and serve the 3 taps of the row; w
// is the row's and group's weights in the order (kx, channel, lane).
// The same for two groups of 4 channels at once (xr at the first): one load
// per pixel serves both; w_hi is the second group's weights.
QOPT_INLINE void row_3x3_4px_c8(const int16_t* __restrict xr, std::size_t C, const int16_t* __restrict w,
                                const int16_t* __restrict w_hi, quad8& a) {
  const int16x8_t x0 = vld1q_s16(xr), x1 = vld1q_s16(xr + C), x2 = vld1q_s16(xr + 2 * C),
                  x3 = vld1q_s16(xr + 3 * C), x4 = vld1q_s16(xr + 4 * C), x5 = vld1q_s16(xr + 5 * C);
  quad_mac8(a, load_w4x8(w), load_w4x8(w_hi), x0, x1, x2, x3);
  quad_mac8(a, load_w4x8(w + 32), load_w4x8(w_hi + 32), x1, x2, x3, x4);
  quad_mac8(a, load_w4x8(w + 64), load_w4x8(w_hi + 64), x2, x3, x4, x5);
}

QOPT_INLINE void row_3x3_4px(const int16_t* __restrict xr, std::size_t C, const int16_t* __restrict w,
                             quad8& a) {
  const int16x4_t x0 = vld1_s16(xr), x1 = vld1_s16(xr + C), x2 = vld1_s16(xr + 2 * C),
                  x3 = vld1_s16(xr + 3 * C), x4 = vld1_s16(xr + 4 * C), x5 = vld1_s16(xr + 5 * C);
  quad_mac4(a, load_w4x8(w), x0, x1, x2, x3);
  quad_mac4(a, load_w4x8(w + 32), x1, x2, x3, x4);
  quad_mac4(a, load_w4x8(w + 64), x2, x3, x4, x5);
}

// 4 pixels x 8 channels of one block: 8 accumulators, the 4 weight vectors
// of one tap and the 6 input vectors of one window row stay in registers
// (with 8 pixels the 30 they would need spill). w is the block's weights in
// the order (ky, channel group, kx, channel, lane); one pass runs the three
// kernel rows of a channel group.
void block_3x3_s1(const int16_t* x0, std::size_t row_step, std::size_t C, const int16_t* w,
                  const int32_t* bias, const qopt_requant_lanes& r, uint8_t* out, std::size_t out_px_step) {
  quad8 a = quad_from(bias8(bias));
  const std::size_t w_row = C / 4 * 96;
  std::size_t c = 0;
  for (; c + 8 <= C; c += 8, w += 192) {
    row_3x3_4px_c8(x0 + c, C, w, w + 96, a);
    row_3x3_4px_c8(x0 + row_step + c, C, w + w_row, w + w_row + 96, a);
    row_3x3_4px_c8(x0 + 2 * row_step + c, C, w + 2 * w_row, w + 2 * w_row + 96, a);
  }
  for (; c < C; c += 4, w += 96) {
    row_3x3_4px(x0 + c, C, w, a);
    row_3x3_4px(x0 + row_step + c, C, w + w_row, a);
    row_3x3_4px(x0 + 2 * row_step + c, C, w + 2 * w_row, a);
  }
  quad_store(a, r, out, out_px_step, 8);
}

// Rows of the range, 4 pixels a step and single pixels after them, through
// the range's blocks of 8 (Four false) or 4 channels.
template <bool Four>
void packed_rows(const int16_t* P, const int16_t* packed, const int32_t* padded_bias, const conv_geometry& g,
                 const qopt_requant& rq, const qopt_packed_range& range, uint8_t* out) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t K = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * C;
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  window win;
  win.px_step = static_cast<std::size_t>(g.stride_w) * C;
  win.row_step = static_cast<std::size_t>(g.padded_w()) * C;
  win.kh = g.kernel_h;
  win.row_taps = g.kernel_w * g.in_c;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  for (int oy = range.row_begin; oy < range.row_end; ++oy) {
    const int16_t* prow = P + static_cast<std::size_t>(oy) * g.stride_h * win.row_step;
    uint8_t* orow = out + static_cast<std::size_t>(oy) * g.out_w * out_px;
    int ox = range.col_begin;
    for (; ox + 4 <= range.col_end; ox += 4) {
      win.x0 = prow + ox * win.px_step;
      pixel_blocks<true, Four>(win, packed, padded_bias, K, g, r, range, orow + ox * out_px);
    }
    for (; ox < range.col_end; ++ox) {
      win.x0 = prow + ox * win.px_step;
      pixel_blocks<false, Four>(win, packed, padded_bias, K, g, r, range, orow + ox * out_px);
    }
  }
}

}  // namespace

bool qopt_packed_3x3_s1(const conv_geometry& g) {
  return g.kernel_h == 3 && g.kernel_w == 3 && g.stride_h == 1 && g.stride_w == 1 && g.in_c % 4 == 0 &&
         g.out_c % 8 == 0 && g.out_w % 4 == 0 && !qopt_dilated(g);
}

int qopt_packed_lanes(qopt_packed_kernel kernel) { return kernel == qopt_packed_kernel::n4 ? 4 : 8; }

int qopt_packed_blocks(const conv_geometry& g, qopt_packed_kernel kernel) {
  const int lanes = qopt_packed_lanes(kernel);
  return (g.out_c + lanes - 1) / lanes;
}

std::size_t qopt_packed_weights_count(const conv_geometry& g, qopt_packed_kernel kernel) {
  return static_cast<std::size_t>(qopt_packed_lanes(kernel)) * qopt_packed_blocks(g, kernel) * g.kernel_h *
         g.kernel_w * g.in_c;
}

void qopt_pack_weights_s16(const uint8_t* weights, int32_t zero_point, const conv_geometry& g,
                           qopt_packed_kernel kernel, int16_t* packed) {
  const int16_t zp = static_cast<int16_t>(zero_point);
  switch (kernel) {
    case qopt_packed_kernel::n8_3x3_s1:
      qopt_pack_weights_3x3_n8_c4(weights, packed, g.kernel_w, g.kernel_h, g.in_c, g.out_c, zp);
      return;
    case qopt_packed_kernel::n4:
      qopt_pack_weights_n4(weights, packed, g.kernel_w, g.kernel_h, g.in_c, g.out_c, zp);
      return;
    case qopt_packed_kernel::n8:
      // The lanes past out_c stay 0: they feed accumulators that are never stored.
      std::memset(packed, 0, qopt_packed_weights_count(g, kernel) * sizeof(int16_t));
      qopt_pack_weights_n8(weights, packed, g.kernel_w, g.kernel_h, g.in_c, g.out_c, zp);
      return;
  }
}

void qopt_pack_bias(const int32_t* bias, const conv_geometry& g, int32_t* padded, qopt_packed_kernel kernel) {
  const int n = qopt_packed_lanes(kernel) * qopt_packed_blocks(g, kernel);
  for (int i = 0; i < n; ++i) padded[i] = bias && i < g.out_c ? bias[i] : 0;
}

namespace {

// n int16 zeros.
void zero_s16(int16_t* d, std::size_t n) {
  const int16x8_t z = vdupq_n_s16(0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) vst1q_s16(d + i, z);
  for (; i < n; ++i) d[i] = 0;
}

}  // namespace

void qopt_pad_window_s16(const uint8_t* src, int32_t zero_point, const conv_geometry& g, int y0, int y1,
                         int x0, int x1, int16_t* dst) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t row = static_cast<std::size_t>(x1 - x0) * C;
  // The window's columns that lie inside the image.
  const int ix0 = std::max(x0, g.pad_left);
  const int ix1 = std::min(x1, g.pad_left + g.in_w);
  const std::size_t left = ix0 < ix1 ? static_cast<std::size_t>(ix0 - x0) * C : row;
  const std::size_t run = ix0 < ix1 ? static_cast<std::size_t>(ix1 - ix0) * C : 0;
  for (int y = y0; y < y1; ++y, dst += row) {
    const int iy = y - g.pad_top;
    if (iy < 0 || iy >= g.in_h || run == 0) {
      zero_s16(dst, row);
      continue;
    }
    zero_s16(dst, left);
    const uint8_t* s = src + (static_cast<std::size_t>(iy) * g.in_w + (ix0 - g.pad_left)) * C;
    qopt_widen_s16(s, zero_point, run, dst + left);
    zero_s16(dst + left + run, row - left - run);
  }
}

void qopt_conv_packed_3x3_s1(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                             const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                             uint8_t* out) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t K = 9 * C;
  const std::size_t row_step = static_cast<std::size_t>(g.padded_w()) * C;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  for (int oy = range.row_begin; oy < range.row_end; ++oy) {
    const int16_t* prow = P + static_cast<std::size_t>(oy) * row_step;
    uint8_t* orow = out + static_cast<std::size_t>(oy) * g.out_w * out_px;
    for (int ox = range.col_begin; ox + 4 <= range.col_end; ox += 4) {
      for (int b = range.block_begin; b < range.block_end; ++b) {
        block_3x3_s1(prow + ox * C, row_step, C, packed + 8 * static_cast<std::size_t>(b) * K,
                     padded_bias + 8 * b, r, orow + ox * out_px + 8 * b, out_px);
      }
    }
  }
}

void qopt_conv_packed(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                      const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                      uint8_t* out) {
  packed_rows<false>(P, packed, padded_bias, g, rq, range, out);
}

void qopt_conv_packed_n4(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                         const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                         uint8_t* out) {
  packed_rows<true>(P, packed, padded_bias, g, rq, range, out);
}
