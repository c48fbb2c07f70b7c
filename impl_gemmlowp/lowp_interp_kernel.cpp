/*
 * Bilinear resize of uint8 images in fixed point. Each call first fills per-axis index and weight
 * tables with lowp_interp_fill_axis. lowp_interp_image_u8 then walks the output rows: it blends
 * the needed source rows horizontally into two 16-bit buffers with blend_row, and
 * lowp_interp_row_u8 mixes those buffers vertically and narrows the result to bytes. The buffers
 * keep their source rows between output rows, so a row pair shared by consecutive output rows is
 * blended once. When requantisation is requested, it rewrites each finished output row in place.
 */
#include "lowp_interp_kernel.h"

#include <utility>

#include "lowp_interp.h"
#include "quant.h"
#include "zest_neon.h"

namespace {

// Source indices are at most 65534 because extents are capped at 65535, so this value means the
// cache is empty.
constexpr uint16_t kNoRow = 65535;

// Each value is a*(256 - w) + b*w, at most 255*256 = 65280, which fits 16 bits. For example, a
// 100, b 200 and w 64 give 32000, that is 125 with 8 fractional bits.
void blend_row(const uint8_t* src, int channels, int out_w, const lowp_interp_axis& cols, uint16_t* dst) {
  for (int x = 0; x < out_w; ++x) {
    const uint8_t* a = src + static_cast<int64_t>(cols.i0[x]) * channels;
    const uint8_t* b = src + static_cast<int64_t>(cols.i1[x]) * channels;
    const uint16_t wb = cols.w[x];
    const uint16_t wa = static_cast<uint16_t>(256 - wb);
    uint16_t* d = dst + static_cast<int64_t>(x) * channels;
    for (int k = 0; k < channels; ++k) d[k] = static_cast<uint16_t>(a[k] * wa + b[k] * wb);
  }
}

}  // namespace

void lowp_interp_fill_axis(int in_size, int out_size, bool align_corners, const lowp_interp_axis& axis) {
  if (out_size <= 0) return;
  const float step = align_corners ? static_cast<float>(in_size - 1) / static_cast<float>(out_size - 1)
                                   : static_cast<float>(in_size) / static_cast<float>(out_size);
  const int last = in_size - 1;
  axis.i0[0] = 0;
  axis.i1[0] = static_cast<uint16_t>(in_size > 1 ? 1 : 0);
  axis.w[0] = 0;
  for (int i = 1; i < out_size; ++i) {
    const float s = static_cast<float>(i) * step;
    int i0 = static_cast<int>(s);
    const float frac = s - static_cast<float>(i0);
    // The fraction is below 1, so the weight stays in 0..255.
    int weight = static_cast<int>(frac * 256.0f);
    // Rounding of the step can only land on the last source position, never
    // past it; the clamp keeps every input in bounds regardless.
    if (i0 > last) {
      i0 = last;
      weight = 0;
    }
    axis.i0[i] = static_cast<uint16_t>(i0);
    // At the last source position i1 repeats i0, so blending never reads past the edge.
    axis.i1[i] = static_cast<uint16_t>(i0 < last ? i0 + 1 : i0);
    axis.w[i] = static_cast<uint16_t>(weight);
  }
}

// Row values carry 8 fractional bits and the weight adds 8 more, so the shift by 16 brings results
// back to codes. The vector loop handles 16 outputs per step, with vqmovn saturating, and the
// scalar loop finishes the rest.
void lowp_interp_row_u8(const uint16_t* top, const uint16_t* bottom, uint8_t* out, int count, int weight) {
  int i = 0;
  const uint16x4_t wt = vdup_n_u16(static_cast<uint16_t>(256 - weight));
  const uint16x4_t wb = vdup_n_u16(static_cast<uint16_t>(weight));
  for (; i + 16 <= count; i += 16) {
    uint16x8_t half[2];
    for (int h = 0; h < 2; ++h) {
      const uint16x8_t t = vld1q_u16(top + i + 8 * h);
      const uint16x8_t b = vld1q_u16(bottom + i + 8 * h);
      uint32x4_t lo = vmull_u16(vget_low_u16(t), wt);
      uint32x4_t hi = vmull_u16(vget_high_u16(t), wt);
      lo = vmlal_u16(lo, vget_low_u16(b), wb);
      hi = vmlal_u16(hi, vget_high_u16(b), wb);
      half[h] = vcombine_u16(vshrn_n_u32(lo, 16), vshrn_n_u32(hi, 16));
    }
    vst1q_u8(out + i, vcombine_u8(vqmovn_u16(half[0]), vqmovn_u16(half[1])));
  }
  for (; i < count; ++i) {
    const int32_t t = top[i];
    // (t << 8) + weight*(b - t) equals t*(256 - weight) + b*weight. For example, t = b = 32000
    // gives 32000*256 >> 16 = 125.
    const int32_t v = ((t << 8) + weight * (static_cast<int32_t>(bottom[i]) - t)) >> 16;
    out[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

void lowp_interp_image_u8(const uint8_t* in, uint8_t* out, const lowp_interp_geometry& g,
                          const lowp_interp_axis& cols, const lowp_interp_axis& rows_axis, uint16_t* rows,
                          const lowp_interp_requant& requant) {
  const int row_len = g.out_w * g.channels;
  const int64_t in_row = static_cast<int64_t>(g.in_w) * g.channels;
  uint16_t* top = rows;
  uint16_t* bottom = rows + row_len;
  uint16_t cached_top = kNoRow, cached_bottom = kNoRow;
  for (int y = 0; y < g.out_h; ++y) {
    const uint16_t r0 = rows_axis.i0[y], r1 = rows_axis.i1[y];
    // There are three cases. The same pair reuses both buffers. A lower row that becomes the upper
    // one needs one new blend. Otherwise both rows are blended.
    if (r0 != cached_top || r1 != cached_bottom) {
      if (r0 == cached_bottom) {
        // The previous lower row becomes the upper one; blend only the new one.
        blend_row(in + r1 * in_row, g.channels, g.out_w, cols, top);
        std::swap(top, bottom);
      } else {
        blend_row(in + r0 * in_row, g.channels, g.out_w, cols, top);
        blend_row(in + r1 * in_row, g.channels, g.out_w, cols, bottom);
      }
      cached_top = r0;
      cached_bottom = r1;
    }
    uint8_t* dst = out + static_cast<int64_t>(y) * row_len;
    lowp_interp_row_u8(top, bottom, dst, row_len, rows_axis.w[y]);
    // Requantisation runs in place on the finished row, reading and writing dst.
    if (requant.apply) requantize_u8(dst, dst, row_len, requant.mult, requant.offset, requant.shift);
  }
}
