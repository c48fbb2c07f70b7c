// im2col and col2im: unfold an image into the column matrix of a convolution
// GEMM, and fold a GEMM's column matrix back into an image (deconvolution).
//
// Geometry arguments, always in this order: ch, H, W, kh, kw, dh, dw,
// pad_t, pad_l, pad_b, pad_r, sh, sw.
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

struct _workspace_;

// Grid size of a convolution; false when strides or dilations are below 1,
// sizes or pads negative, or the dilated kernel exceeds the padded image.
bool im2col_geometry_ok(int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t, int pad_l, int pad_b,
                        int pad_r, int sh, int sw, int* OH, int* OW);

void im2col_u8_nchw(const uint8_t* image, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                    int pad_l, int pad_b, int pad_r, int sh, int sw, uint8_t* col, uint8_t pad_value);
void im2col_f32_nchw(const float* image, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                     int pad_l, int pad_b, int pad_r, int sh, int sw, float* col);
void im2col_f16_nchw(const uint16_t* image, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                     int pad_l, int pad_b, int pad_r, int sh, int sw, uint16_t* col, uint16_t pad_value);
void im2col_u8_nhwc(const uint8_t* image, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                    int pad_l, int pad_b, int pad_r, int sh, int sw, uint8_t* col, uint8_t pad_value);
void im2col_f32_nhwc(const float* image, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                     int pad_l, int pad_b, int pad_r, int sh, int sw, float* col);

// Grid rows row_begin .. row_end-1 of the NHWC matrix (dilation 1), written at
// their places in the whole matrix; rows past the grid are not written.
void im2col_u8_nhwc_rows(const uint8_t* image, int ch, int H, int W, int kh, int kw, int row_begin,
                         int row_end, int pad_t, int pad_l, int pad_b, int pad_r, int sh, int sw,
                         uint8_t* col, uint8_t pad_value);

// uint8 col2im clamps after every single contribution, so the scan order is
// part of the result: NCHW channel, kernel row, kernel column, grid row,
// grid column; NHWC grid row, grid column, kernel row, kernel column, channel.
// ws is the calling operator's workspace and is not used.
void col2im_u8_nchw(_workspace_* ws, const uint8_t* col, int ch, int H, int W, int kh, int kw, int dh, int dw,
                    int pad_t, int pad_l, int pad_b, int pad_r, int sh, int sw, uint8_t* image,
                    uint8_t zero_point);
void col2im_f32_nchw(const float* col, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                     int pad_l, int pad_b, int pad_r, int sh, int sw, float* image);
void col2im_u8_nhwc(const uint8_t* col, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                    int pad_l, int pad_b, int pad_r, int sh, int sw, uint8_t* image, uint8_t zero_point);
void col2im_f32_nhwc(const float* col, int ch, int H, int W, int kh, int kw, int dh, int dw, int pad_t,
                     int pad_l, int pad_b, int pad_r, int sh, int sw, float* image);
