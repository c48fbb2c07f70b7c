// Int16 weight packers of the packed and direct convolutions: 8- and 4-lane
// interleaves widen 16 columns a step on NEON and finish the row one value
// at a time; the other forms are plain loops (their order is not a stream of
// whole vectors).
#include "qopt_pack.h"

#include <algorithm>
#include <cstddef>

#include "zest_neon.h"

namespace {

inline int16_t centred(uint8_t w, uint16_t zp) { return static_cast<int16_t>(static_cast<uint16_t>(w - zp)); }

inline int16x8_t centred8(uint8x8_t w, uint16x8_t zp) {
  return vreinterpretq_s16_u16(vsubq_u16(vmovl_u8(w), zp));
}

// Eight rows of eight values to eight columns: three perfect shuffles of the
// 64 values rotate row and column index bits into each other's place.
inline void transpose8(int16x8_t x[8]) {
  for (int round = 0; round < 3; ++round) {
    int16x8_t y[8];
    for (int m = 0; m < 4; ++m) {
      const int16x8x2_t z = vzipq_s16(x[m], x[m + 4]);
      y[2 * m] = z.val[0];
      y[2 * m + 1] = z.val[1];
    }
    std::copy(y, y + 8, x);
  }
}

// Columns [0, cols) of 8 full rows; returns the first column left undone.
std::ptrdiff_t interleave8(const uint8_t* rows, std::ptrdiff_t cols, uint16_t zp, int16_t* out) {
  const uint16x8_t z = vdupq_n_u16(zp);
  std::ptrdiff_t c = 0;
  for (; c + 16 <= cols; c += 16) {
    int16x8_t lo[8], hi[8];
    for (int j = 0; j < 8; ++j) {
      const uint8x16_t v = vld1q_u8(rows + j * cols + c);
      lo[j] = centred8(vget_low_u8(v), z);
      hi[j] = centred8(vget_high_u8(v), z);
    }
    transpose8(lo);
    transpose8(hi);
    for (int k = 0; k < 8; ++k) {
      vst1q_s16(out + (c + k) * 8, lo[k]);
      vst1q_s16(out + (c + 8 + k) * 8, hi[k]);
    }
  }
  return c;
}

// The same for 4 full rows: a four-way interleaving store is the transpose.
std::ptrdiff_t interleave4(const uint8_t* rows, std::ptrdiff_t cols, uint16_t zp, int16_t* out) {
  const uint16x8_t z = vdupq_n_u16(zp);
  std::ptrdiff_t c = 0;
  for (; c + 16 <= cols; c += 16) {
    int16x8x4_t lo, hi;
    for (int j = 0; j < 4; ++j) {
      const uint8x16_t v = vld1q_u8(rows + j * cols + c);
      lo.val[j] = centred8(vget_low_u8(v), z);
      hi.val[j] = centred8(vget_high_u8(v), z);
    }
    vst4q_s16(out + c * 4, lo);
    vst4q_s16(out + (c + 8) * 4, hi);
  }
  return c;
}

// Rows of `cols` values in blocks of `lanes`: row lanes * b + j, column c at
// (b * cols + c) * lanes + j. Rows past `rows` are never read; their lanes
// are zeroed, or left alone when `keep_tail`.
void interleave_rows(const uint8_t* src, int16_t* dst, std::ptrdiff_t cols, int rows, int lanes, uint16_t zp,
                     bool keep_tail) {
  if (cols <= 0 || rows <= 0) return;
  for (int first = 0; first < rows; first += lanes) {
    const uint8_t* block = src + first * cols;
    int16_t* out = dst + first * cols;
    const int live = std::min(lanes, rows - first);
    std::ptrdiff_t c = 0;
    if (live == 8 && lanes == 8) c = interleave8(block, cols, zp, out);
    if (live == 4 && lanes == 4) c = interleave4(block, cols, zp, out);
    for (; c < cols; ++c) {
      int16_t* lane = out + c * lanes;
      for (int j = 0; j < live; ++j) lane[j] = centred(block[j * cols + c], zp);
      if (!keep_tail) std::fill(lane + live, lane + lanes, int16_t{0});
    }
  }
}

std::ptrdiff_t filter_size(int kw, int kh, int kc) {
  if (kw <= 0 || kh <= 0 || kc <= 0) return 0;
  return static_cast<std::ptrdiff_t>(kw) * kh * kc;
}

// 3-channel filters of `taps` positions in blocks of 4.
void pack_ch3_n4(const uint8_t* weights, int16_t* packed, uint16_t zp, int out_c, int taps) {
  int16_t* d = packed;
  for (int first = 0; first < out_c; first += 4)
    for (int p = 0; p < taps; ++p)
      for (int oc = first; oc < first + 4; ++oc)
        for (int ic = 0; ic < 3; ++ic)
          *d++ = oc < out_c ? centred(weights[(static_cast<std::ptrdiff_t>(oc) * taps + p) * 3 + ic], zp) : 0;
}

}  // namespace

void qopt_pack_weights_n8(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                          int16_t weight_zero_point) {
  interleave_rows(weights, dst, filter_size(kw, kh, kc), out_c, 8, static_cast<uint16_t>(weight_zero_point),
                  true);
}

void qopt_pack_weights_n4(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                          int16_t weight_zero_point) {
  interleave_rows(weights, dst, filter_size(kw, kh, kc), out_c, 4, static_cast<uint16_t>(weight_zero_point),
                  false);
}

void qopt_pack_weights_n16(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                           int16_t weight_zero_point) {
  interleave_rows(weights, dst, filter_size(kw, kh, kc), out_c, 16, static_cast<uint16_t>(weight_zero_point),
                  false);
}

void qopt_pack_weights_3x3_n8_c4(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                                 int16_t weight_zero_point) {
  const std::ptrdiff_t K = filter_size(kw, kh, kc);
  const uint16_t zp = static_cast<uint16_t>(weight_zero_point);
  const int groups = kc / 4;
  if (K == 0 || groups == 0) return;
  int16_t* d = dst;
  for (int first = 0; first < out_c; first += 8)
    for (int ky = 0; ky < kh; ++ky)
      for (int g = 0; g < groups; ++g)
        for (int kx = 0; kx < kw; ++kx)
          for (int i = 0; i < 4; ++i) {
            const std::ptrdiff_t at = (static_cast<std::ptrdiff_t>(ky) * kw + kx) * kc + 4 * g + i;
            for (int oc = first; oc < first + 8; ++oc)
              *d++ = oc < out_c ? centred(weights[oc * K + at], zp) : 0;
          }
}

void qopt_pack_weights_3x3_ch3_n4(const uint8_t* weights, int16_t* packed, uint16_t zero_point, int out_c) {
  pack_ch3_n4(weights, packed, zero_point, out_c, 9);
}

void qopt_pack_weights_5x5_ch3_n4(const uint8_t* weights, int16_t* packed, uint16_t zero_point, int out_c) {
  pack_ch3_n4(weights, packed, zero_point, out_c, 25);
}
