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
  std::fill(packed, packed + QOPT_CH3_S1_WEIGHTS, int16_t{0});
  for (int oc = 0; oc < 3; ++oc)
    for (int ky = 0; ky < 3; ++ky)
      for (int i = 0; i < 9; ++i)
        packed[(oc * 3 + ky) * 16 + i] = static_cast<int16_t>(weights[(oc * 3 + ky) * 9 + i] - zero_point);
}

namespace {

// acc + x * lane L of the nine values w[0] lanes 0..7, w[1] lane 0.
template <int L>
inline int32x4_t mla9(int32x4_t acc, int16x4_t x, const int16x8_t w[2]) {
  if constexpr (L < 8) {
    return vmlal_laneq_s16(acc, x, w[0], L);
  } else {
    return vmlal_laneq_s16(acc, x, w[1], L - 8);
  }
}

// Kernel column KX of one kernel row for pixels x..x+3 (a) and x+4..x+7 (b),
// the three channels de-interleaved; w[oc] the row's weights of channel oc.
template <int KX>
inline void s1_column(const int16_t* row, const int16x8_t w[3][2], int32x4_t a[3], int32x4_t b[3]) {
  const int16x4x3_t pa = vld3_s16(row + KX * 3);
  const int16x4x3_t pb = vld3_s16(row + (4 + KX) * 3);
  for (int oc = 0; oc < 3; ++oc) {
    a[oc] = mla9<KX * 3 + 0>(a[oc], pa.val[0], w[oc]);
    b[oc] = mla9<KX * 3 + 0>(b[oc], pb.val[0], w[oc]);
    a[oc] = mla9<KX * 3 + 1>(a[oc], pa.val[1], w[oc]);
    b[oc] = mla9<KX * 3 + 1>(b[oc], pb.val[1], w[oc]);
    a[oc] = mla9<KX * 3 + 2>(a[oc], pa.val[2], w[oc]);
    b[oc] = mla9<KX * 3 + 2>(b[oc], pb.val[2], w[oc]);
  }
}

}  // namespace

void qopt_directconv_3x3_s1x1_ch3_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                           const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                           int row_end, uint8_t* out) {
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  const std::size_t row_values = padded_row_values(g);
  const int out_w = g.out_w;
  int32x4_t b0[3];
  for (int oc = 0; oc < 3; ++oc) b0[oc] = vdupq_n_s32(bias[oc]);
  for (int y = row_begin; y < row_end; ++y) {
    const int16_t* top = band + static_cast<std::size_t>(y - row_begin) * row_values;
    uint8_t* o = out + static_cast<std::size_t>(y) * out_w * 3;
    for (int x = 0; x < out_w; x += 8) {
      int32x4_t a[3] = {b0[0], b0[1], b0[2]}, b[3] = {b0[0], b0[1], b0[2]};
      for (int ky = 0; ky < 3; ++ky) {
        int16x8_t w[3][2];
        for (int oc = 0; oc < 3; ++oc) {
          w[oc][0] = vld1q_s16(packed + (oc * 3 + ky) * 16);
          w[oc][1] = vld1q_s16(packed + (oc * 3 + ky) * 16 + 8);
        }
        const int16_t* row = top + ky * row_values + static_cast<std::size_t>(x) * 3;
        s1_column<0>(row, w, a, b);
        s1_column<1>(row, w, a, b);
        s1_column<2>(row, w, a, b);
      }
      uint8x8x3_t bytes;
      for (int oc = 0; oc < 3; ++oc) bytes.val[oc] = qopt_requant8<true>(a[oc], b[oc], r);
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
