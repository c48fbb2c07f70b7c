// Direct convolutions of 3-channel inputs on int16 operands (values minus
// their zero points): widening multiply-accumulates by lane into int32
// accumulators that start from the bias and wrap in 32 bits, ties away from
// zero in the requantisation.
#include <algorithm>
#include <cstring>

#include "qopt_conv.h"
#include "qopt_pack.h"
#include "qrequant_neon.h"
#include "zest_neon.h"

namespace {

// A four-lane load at the band's last pixel reads one value past it.
constexpr std::size_t kBandSlack = 4;

std::size_t padded_row_values(const conv_geometry& g) { return static_cast<std::size_t>(g.padded_w()) * 3; }

}  // namespace

std::size_t qopt_ch3_band_values(const conv_geometry& g, int rows) {
  return static_cast<std::size_t>(rows) * padded_row_values(g) + kBandSlack;
}

void qopt_ch3_band(const uint8_t* in, int32_t zero_point, const conv_geometry& g, int y0, int y1,
                   int16_t* band) {
  // Padded rows [a, b) hold input rows; those above and below are zeros.
  const int a = std::min(std::max(g.pad_top, y0), y1);
  const int b = std::min(std::max(g.pad_top + g.in_h, a), y1);
  qopt_pad_input_s16(in + static_cast<std::size_t>(a - g.pad_top) * g.in_w * 3, band,
                     static_cast<int16_t>(zero_point), g.in_w, b - a, 3, g.pad_left, g.pad_right, a - y0,
                     y1 - b);
  int16_t* end = band + static_cast<std::size_t>(y1 - y0) * padded_row_values(g);
  std::fill(end, end + kBandSlack, int16_t{0});
}

void qopt_pack_weights_3x3_s1_ch3_ch3(const uint8_t* weights, int32_t zero_point, int16_t* packed) {
  for (std::size_t i = 0; i < QOPT_CH3_S1_WEIGHTS; ++i)
    packed[i] = i < 81 ? static_cast<int16_t>(weights[i] - zero_point) : int16_t{0};
}

namespace {

#define QOPT_INLINE __attribute__((always_inline)) inline

// The 81 weights in 11 registers, named, never indexed.
struct weights81 {
  int16x8_t v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10;
};

QOPT_INLINE weights81 load_weights81(const int16_t* p) {
  return {vld1q_s16(p),      vld1q_s16(p + 8),  vld1q_s16(p + 16), vld1q_s16(p + 24),
          vld1q_s16(p + 32), vld1q_s16(p + 40), vld1q_s16(p + 48), vld1q_s16(p + 56),
          vld1q_s16(p + 64), vld1q_s16(p + 72), vld1q_s16(p + 80)};
}

// acc + x * weight N (element N of the packed order).
template <int N>
QOPT_INLINE int32x4_t mla81(int32x4_t acc, int16x4_t x, const weights81& w) {
  constexpr int R = N / 8, L = N % 8;
  if constexpr (R == 0) return vmlal_laneq_s16(acc, x, w.v0, L);
  if constexpr (R == 1) return vmlal_laneq_s16(acc, x, w.v1, L);
  if constexpr (R == 2) return vmlal_laneq_s16(acc, x, w.v2, L);
  if constexpr (R == 3) return vmlal_laneq_s16(acc, x, w.v3, L);
  if constexpr (R == 4) return vmlal_laneq_s16(acc, x, w.v4, L);
  if constexpr (R == 5) return vmlal_laneq_s16(acc, x, w.v5, L);
  if constexpr (R == 6) return vmlal_laneq_s16(acc, x, w.v6, L);
  if constexpr (R == 7) return vmlal_laneq_s16(acc, x, w.v7, L);
  if constexpr (R == 8) return vmlal_laneq_s16(acc, x, w.v8, L);
  if constexpr (R == 9) return vmlal_laneq_s16(acc, x, w.v9, L);
  if constexpr (R == 10) return vmlal_laneq_s16(acc, x, w.v10, L);
}

// Pixels x..x+3 (a) and x+4..x+7 (b) of the three output channels.
struct px8x3 {
  int32x4_t a0, a1, a2, b0, b1, b2;
};

// Weights (OC, KY, KX, ic) times the de-interleaved channels of one run.
template <int OC, int KY, int KX>
QOPT_INLINE int32x4_t s1_tap(int32x4_t acc, const int16x4x3_t& p, const weights81& w) {
  constexpr int n = OC * 27 + KY * 9 + KX * 3;
  acc = mla81<n>(acc, p.val[0], w);
  acc = mla81<n + 1>(acc, p.val[1], w);
  return mla81<n + 2>(acc, p.val[2], w);
}

// Kernel column KX of kernel row KY: the run of four pixels at x, then the
// one at x + 4 (one run's three vectors live at a time).
template <int KY, int KX>
QOPT_INLINE void s1_column(const int16_t* row, const weights81& w, px8x3& acc) {
  const int16x4x3_t pa = vld3_s16(row + KX * 3);
  acc.a0 = s1_tap<0, KY, KX>(acc.a0, pa, w);
  acc.a1 = s1_tap<1, KY, KX>(acc.a1, pa, w);
  acc.a2 = s1_tap<2, KY, KX>(acc.a2, pa, w);
  const int16x4x3_t pb = vld3_s16(row + (4 + KX) * 3);
  acc.b0 = s1_tap<0, KY, KX>(acc.b0, pb, w);
  acc.b1 = s1_tap<1, KY, KX>(acc.b1, pb, w);
  acc.b2 = s1_tap<2, KY, KX>(acc.b2, pb, w);
}

template <int KY>
QOPT_INLINE void s1_row(const int16_t* row, const weights81& w, px8x3& acc) {
  s1_column<KY, 0>(row, w, acc);
  s1_column<KY, 1>(row, w, acc);
  s1_column<KY, 2>(row, w, acc);
}

}  // namespace

void qopt_directconv_3x3_s1x1_ch3_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                           const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                           int row_end, uint8_t* out) {
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  const std::size_t row_values = padded_row_values(g);
  const int out_w = g.out_w;
  const weights81 w = load_weights81(packed);
  const int32x4_t b0 = vdupq_n_s32(bias[0]), b1 = vdupq_n_s32(bias[1]), b2 = vdupq_n_s32(bias[2]);
  for (int y = row_begin; y < row_end; ++y) {
    const int16_t* top = band + static_cast<std::size_t>(y - row_begin) * row_values;
    uint8_t* o = out + static_cast<std::size_t>(y) * out_w * 3;
    for (int x = 0; x < out_w; x += 8) {
      px8x3 acc{b0, b1, b2, b0, b1, b2};
      const int16_t* row = top + static_cast<std::size_t>(x) * 3;
      s1_row<0>(row, w, acc);
      s1_row<1>(row + row_values, w, acc);
      s1_row<2>(row + 2 * row_values, w, acc);
      uint8x8x3_t bytes;
      bytes.val[0] = qopt_requant8<true>(acc.a0, acc.b0, r);
      bytes.val[1] = qopt_requant8<true>(acc.a1, acc.b1, r);
      bytes.val[2] = qopt_requant8<true>(acc.a2, acc.b2, r);
      vst3_u8(o + static_cast<std::size_t>(x) * 3, bytes);
    }
  }
}

namespace {

// K x K stride 2, output channels in blocks of 4 (the lanes), 4 pixels a
// step; packed as qopt_pack_weights_{3x3,5x5}_ch3_n4 lay them out.
template <int K>
void s2_rows(const int16_t* band, const int16_t* packed, const int32_t* bias, const conv_geometry& g,
             const qopt_requant& rq, int row_begin, int row_end, uint8_t* out) {
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  const std::size_t row_values = padded_row_values(g);
  const int out_w = g.out_w;
  const int out_c = g.out_c;
  for (int y = row_begin; y < row_end; ++y) {
    const int16_t* top = band + static_cast<std::size_t>(y - row_begin) * 2 * row_values;
    uint8_t* orow = out + static_cast<std::size_t>(y) * out_w * out_c;
    for (int x = 0; x < out_w; x += 4) {
      const int16_t* px = top + static_cast<std::size_t>(x) * 2 * 3;
      for (int blk = 0; 4 * blk < out_c; ++blk) {
        const int16_t* wb = packed + static_cast<std::size_t>(blk) * K * K * 12;
        int32x4_t acc[4];
        const int32x4_t b = vld1q_s32(bias + 4 * blk);
        for (auto& v : acc) v = b;
        for (int ky = 0; ky < K; ++ky) {
          const int16_t* row = px + ky * row_values;
          for (int kx = 0; kx < K; ++kx, wb += 12) {
            const int16x4x3_t w = vld3_s16(wb);
            for (int j = 0; j < 4; ++j) {
              const int16x4_t v = vld1_s16(row + (2 * j + kx) * 3);
              acc[j] = vmlal_lane_s16(acc[j], w.val[0], v, 0);
              acc[j] = vmlal_lane_s16(acc[j], w.val[1], v, 1);
              acc[j] = vmlal_lane_s16(acc[j], w.val[2], v, 2);
            }
          }
        }
        uint8_t* o = orow + static_cast<std::size_t>(x) * out_c + 4 * blk;
        for (int j = 0; j < 4; ++j) {
          const uint32_t four = vget_lane_u32(vreinterpret_u32_u8(qopt_requant4<true>(acc[j], r)), 0);
          std::memcpy(o + static_cast<std::size_t>(j) * out_c, &four, sizeof four);
        }
      }
    }
  }
}

}  // namespace

void qopt_directconv_3x3_s2x2_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                       const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                       int row_end, uint8_t* out) {
  s2_rows<3>(band, packed, bias, g, rq, row_begin, row_end, out);
}

void qopt_directconv_5x5_s2x2_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                       const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                       int row_end, uint8_t* out) {
  s2_rows<5>(band, packed, bias, g, rq, row_begin, row_end, out);
}
