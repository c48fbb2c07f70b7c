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

struct window {
  const int16_t* x0;     // padded input at the window of pixel 0
  std::size_t px_step;   // values between two output pixels' windows
  std::size_t row_step;  // values between two padded rows
  int kh;
  int row_taps;  // kw * in_c: one window row, contiguous in P and in the weights
};

// Four consecutive input values of one pixel (x) times their weight vectors
// (w[i]: value i's 8 lanes) into the pixel's 8 accumulators.
__attribute__((always_inline)) inline void mac4(int32x4_t& lo, int32x4_t& hi, const int16x8_t (&w)[4],
                                                int16x4_t x) {
  lo = zest_vmlal4_lane_s16(lo, vget_low_s16(w[0]), vget_low_s16(w[1]), vget_low_s16(w[2]),
                            vget_low_s16(w[3]), x);
  hi = zest_vmlal4_lane_s16(hi, vget_high_s16(w[0]), vget_high_s16(w[1]), vget_high_s16(w[2]),
                            vget_high_s16(w[3]), x);
}

__attribute__((always_inline)) inline void load4(const int16_t* w, int16x8_t (&v)[4]) {
  for (int i = 0; i < 4; ++i) v[i] = vld1q_s16(w + 8 * i);
}

// Every pixel's accumulators start from the block's 8 biases.
template <int PX>
__attribute__((always_inline)) inline void start_from(const int32_t* bias, int32x4_t (&lo)[PX],
                                                      int32x4_t (&hi)[PX]) {
  const int32x4_t b0 = vld1q_s32(bias);
  const int32x4_t b1 = vld1q_s32(bias + 4);
  for (int p = 0; p < PX; ++p) {
    lo[p] = b0;
    hi[p] = b1;
  }
}

// PX pixels x 8 channels: w is the block's packed weights (tap, channel, lane).
// Accumulators wrap in 32 bits as the reference sums do.
template <int PX>
__attribute__((always_inline)) inline void block_step(const window& win, const int16_t* __restrict w,
                                                      const int32_t* bias, const qopt_requant_lanes& r,
                                                      uint8_t* out, std::size_t out_px_step, int valid) {
  int32x4_t lo[PX], hi[PX];
  start_from<PX>(bias, lo, hi);
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 4 <= win.row_taps; k += 4, w += 32) {
      int16x8_t wv[4];
      load4(w, wv);
      for (int p = 0; p < PX; ++p) mac4(lo[p], hi[p], wv, vld1_s16(xr + p * win.px_step + k));
    }
    // Window rows whose length is not a multiple of 4 (3-channel inputs).
    for (; k < win.row_taps; ++k, w += 8) {
      const int16x8_t wv = vld1q_s16(w);
      for (int p = 0; p < PX; ++p) {
        const int16_t x = xr[p * win.px_step + k];
        lo[p] = vmlal_n_s16(lo[p], vget_low_s16(wv), x);
        hi[p] = vmlal_n_s16(hi[p], vget_high_s16(wv), x);
      }
    }
  }
  for (int p = 0; p < PX; ++p) {
    const uint8x8_t bytes = qopt_requant8<true>(lo[p], hi[p], r);
    uint8_t* o = out + p * out_px_step;
    if (valid == 8) {
      vst1_u8(o, bytes);
    } else {
      uint8_t tail[8];
      vst1_u8(tail, bytes);
      std::memcpy(o, tail, static_cast<std::size_t>(valid));
    }
  }
}

// The same for a block of 4 channels (weights: tap, channel, 4 lanes).
template <int PX>
__attribute__((always_inline)) inline void block4_step(const window& win, const int16_t* __restrict w,
                                                       const int32_t* bias, const qopt_requant_lanes& r,
                                                       uint8_t* out, std::size_t out_px_step) {
  int32x4_t acc[PX];
  for (int p = 0; p < PX; ++p) acc[p] = vld1q_s32(bias);
  for (int ky = 0; ky < win.kh; ++ky) {
    const int16_t* __restrict xr = win.x0 + ky * win.row_step;
    int k = 0;
    for (; k + 4 <= win.row_taps; k += 4, w += 16) {
      const int16x4_t w0 = vld1_s16(w);
      const int16x4_t w1 = vld1_s16(w + 4);
      const int16x4_t w2 = vld1_s16(w + 8);
      const int16x4_t w3 = vld1_s16(w + 12);
      for (int p = 0; p < PX; ++p) {
        const int16x4_t x = vld1_s16(xr + p * win.px_step + k);
        acc[p] = zest_vmlal4_lane_s16(acc[p], w0, w1, w2, w3, x);
      }
    }
    for (; k < win.row_taps; ++k, w += 4) {
      const int16x4_t wv = vld1_s16(w);
      for (int p = 0; p < PX; ++p) acc[p] = vmlal_n_s16(acc[p], wv, xr[p * win.px_step + k]);
    }
  }
  for (int p = 0; p < PX; ++p) {
    uint8_t bytes[8];
    vst1_u8(bytes, qopt_requant4<true>(acc[p], r));
    std::memcpy(out + p * out_px_step, bytes, 4);
  }
}

// PX pixels (output at `o`) through the range's blocks of 8 (Four false) or
// 4 channels.
template <int PX, bool Four>
inline void pixel_blocks(const window& win, const int16_t* packed, const int32_t* padded_bias, std::size_t K,
                         const conv_geometry& g, const qopt_requant_lanes& r, const qopt_packed_range& range,
                         uint8_t* o) {
  constexpr int lanes = Four ? 4 : 8;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  for (int b = range.block_begin; b < range.block_end; ++b) {
    const int16_t* w = packed + lanes * static_cast<std::size_t>(b) * K;
    if constexpr (Four) {
      block4_step<PX>(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px);
    } else {
      block_step<PX>(win, w, padded_bias + lanes * b, r, o + lanes * b, out_px, std::min(8, g.out_c - 8 * b));
    }
  }
}

// 3x3 stride 1, in_c a multiple of 4: 4 pixels x 8 channels of one block.
// For each kernel row and group of 4 input channels, the 6 padded pixels the
// 4 outputs read are loaded once and serve the 3 taps of the row; w is the
// block's weights in the order (ky, channel group, kx, channel, lane).
inline void block_3x3_s1(const int16_t* x0, std::size_t row_step, int C, const int16_t* __restrict w,
                         const int32_t* bias, const qopt_requant_lanes& r, uint8_t* out,
                         std::size_t out_px_step) {
  int32x4_t lo[4], hi[4];
  start_from<4>(bias, lo, hi);
  for (int ky = 0; ky < 3; ++ky) {
    const int16_t* __restrict xr = x0 + ky * row_step;
    for (int c = 0; c < C; c += 4, w += 96) {
      int16x4_t x[6];
      for (int m = 0; m < 6; ++m) x[m] = vld1_s16(xr + m * C + c);
      for (int kx = 0; kx < 3; ++kx) {
        int16x8_t wv[4];
        load4(w + kx * 32, wv);
        for (int p = 0; p < 4; ++p) mac4(lo[p], hi[p], wv, x[p + kx]);
      }
    }
  }
  for (int p = 0; p < 4; ++p) vst1_u8(out + p * out_px_step, qopt_requant8<true>(lo[p], hi[p], r));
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
      pixel_blocks<4, Four>(win, packed, padded_bias, K, g, r, range, orow + ox * out_px);
    }
    for (; ox < range.col_end; ++ox) {
      win.x0 = prow + ox * win.px_step;
      pixel_blocks<1, Four>(win, packed, padded_bias, K, g, r, range, orow + ox * out_px);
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

void qopt_pad_window_s16(const uint8_t* src, int32_t zero_point, const conv_geometry& g, int y0, int y1,
                         int x0, int x1, int16_t* dst) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t row = static_cast<std::size_t>(x1 - x0) * C;
  // The window's columns that lie inside the image.
  const int ix0 = std::max(x0, g.pad_left);
  const int ix1 = std::min(x1, g.pad_left + g.in_w);
  const int16_t z = static_cast<int16_t>(zero_point);
  for (int y = y0; y < y1; ++y, dst += row) {
    const int iy = y - g.pad_top;
    if (iy < 0 || iy >= g.in_h || ix0 >= ix1) {
      std::fill(dst, dst + row, int16_t{0});
      continue;
    }
    int16_t* d = dst + static_cast<std::size_t>(ix0 - x0) * C;
    std::fill(dst, d, int16_t{0});
    const uint8_t* s = src + (static_cast<std::size_t>(iy) * g.in_w + (ix0 - g.pad_left)) * C;
    const std::size_t run = static_cast<std::size_t>(ix1 - ix0) * C;
    for (std::size_t i = 0; i < run; ++i) d[i] = static_cast<int16_t>(s[i] - z);
    std::fill(d + run, dst + row, int16_t{0});
  }
}

void qopt_conv_packed_3x3_s1(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                             const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                             uint8_t* out) {
  const int C = g.in_c;
  const std::size_t K = static_cast<std::size_t>(9) * C;
  const std::size_t row_step = static_cast<std::size_t>(g.padded_w()) * C;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  for (int oy = range.row_begin; oy < range.row_end; ++oy) {
    const int16_t* prow = P + static_cast<std::size_t>(oy) * row_step;
    uint8_t* orow = out + static_cast<std::size_t>(oy) * g.out_w * out_px;
    for (int ox = range.col_begin; ox + 4 <= range.col_end; ox += 4) {
      for (int b = range.block_begin; b < range.block_end; ++b) {
        block_3x3_s1(prow + static_cast<std::size_t>(ox) * C, row_step, C,
                     packed + 8 * static_cast<std::size_t>(b) * K, padded_bias + 8 * b, r,
                     orow + ox * out_px + 8 * b, out_px);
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
