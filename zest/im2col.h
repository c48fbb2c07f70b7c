// im2col and col2im: unfold an image into the column matrix of a convolution
// GEMM, and fold a GEMM's column matrix back into an image (deconvolution).
//
// The geometry record gives the image (in_c x in_h x in_w), the kernel,
// strides, dilations and pads, and the grid (out_h x out_w, at most the
// complete grid: conv_geometry_grid builds one with the complete grid);
// out_c, group and batch are not used. With ch = in_c, OH = out_h, OW = out_w:
//   NCHW column matrix: ch*kh*kw rows of OH*OW, row (c*kh + kr)*kw + kc.
//   NHWC column matrix: OH*OW rows of kh*kw*ch, element (kr*kw + kc)*ch + c.
// Padded taps of uint8 im2col and the start value of uint8 col2im are the
// tensor's zero point, so both stand for the real value 0.
//
// The kernels allocate nothing and report nothing. Callers validate the
// geometry with im2col_geometry_ok first; the kernels still refuse (write
// nothing) geometry without output so bad arguments never loop or overrun.
#pragma once

#include <cstdint>

#include "geometry.h"

struct _workspace_;

// The geometry's spatial check (conv_geometry::spatial_ok): false when sizes,
// strides or dilations are below 1, pads negative, or the grid reaches past
// the padded image.
bool im2col_geometry_ok(const conv_geometry& geometry);

void im2col_u8_nchw(const uint8_t* image, const conv_geometry& geometry, uint8_t* col, uint8_t pad_value);
void im2col_f32_nchw(const float* image, const conv_geometry& geometry, float* col);
void im2col_f16_nchw(const uint16_t* image, const conv_geometry& geometry, uint16_t* col, uint16_t pad_value);
void im2col_u8_nhwc(const uint8_t* image, const conv_geometry& geometry, uint8_t* col, uint8_t pad_value);
void im2col_f32_nhwc(const float* image, const conv_geometry& geometry, float* col);

// Grid rows row_begin .. row_end-1 of the NHWC matrix, written at their places
// in the whole matrix; rows past the grid are not written. Dilation must be
// 1 (nothing is written otherwise).
void im2col_u8_nhwc_rows(const uint8_t* image, const conv_geometry& geometry, int row_begin, int row_end,
                         uint8_t* col, uint8_t pad_value);

// uint8 col2im clamps after every single contribution, so the scan order is
// part of the result: NCHW channel, kernel row, kernel column, grid row,
// grid column; NHWC grid row, grid column, kernel row, kernel column, channel.
// ws is the calling operator's workspace and is not used.
void col2im_u8_nchw(_workspace_* ws, const uint8_t* col, const conv_geometry& geometry, uint8_t* image,
                    uint8_t zero_point);
void col2im_f32_nchw(const float* col, const conv_geometry& geometry, float* image);
void col2im_u8_nhwc(const uint8_t* col, const conv_geometry& geometry, uint8_t* image, uint8_t zero_point);
void col2im_f32_nhwc(const float* col, const conv_geometry& geometry, float* image);
