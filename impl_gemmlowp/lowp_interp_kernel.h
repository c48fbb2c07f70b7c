// Bilinear resize kernels on raw uint8 images: per-axis coordinate tables in
// 16-bit fixed point, a horizontal blend into 16-bit rows with 8 fractional
// bits, a cache of the two most recently blended source rows and the
// vertical blend with lowp_interp_row_u8.
#pragma once

#include <cstdint>

// Source indices and weights of one axis: output position i blends source
// i0[i] with weight 256 - w[i] and source i1[i] with weight w[i].
struct lowp_interp_axis {
  uint16_t* i0;
  uint16_t* i1;
  uint16_t* w;
};

// Sizes of one resize of images of `channels` interleaved channels (1 for
// one plane). Extents 1..65535.
struct lowp_interp_geometry {
  int32_t channels;
  int32_t in_h, in_w;
  int32_t out_h, out_w;
};

// Fills `out_size` entries: source position i * step (step in / out, or
// (in - 1) / (out - 1) with align_corners), truncated, with the fraction's
// top 8 bits as weight; position 0 is always (0, min(1, in - 1), 0).
void lowp_interp_fill_axis(int in_size, int out_size, bool align_corners, const lowp_interp_axis& axis);

// Requantisation of the blended codes: out = clamp((offset + mult * v) >>
// shift, 0, 255); `apply` false stores the codes as they are.
struct lowp_interp_requant {
  bool apply;
  int32_t mult;
  int32_t offset;
  int32_t shift;
};

// One image (or plane): `in` holds in_h rows of in_w * channels bytes, `out`
// receives out_h rows of out_w * channels bytes. `rows` is scratch of
// 2 * out_w * channels values.
void lowp_interp_image_u8(const uint8_t* in, uint8_t* out, const lowp_interp_geometry& g,
                          const lowp_interp_axis& cols, const lowp_interp_axis& rows_axis, uint16_t* rows,
                          const lowp_interp_requant& requant);
