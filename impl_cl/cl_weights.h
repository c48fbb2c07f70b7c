// Host-side data of the GPU backend: convolution weights packed into
// four-channel texels, uint8 to fp16 dequantisation, and the text of the fp16
// weight dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cl_tensor.h"

struct _vtensor_;
struct _workspace_;
// Packs fp16 convolution weights into texel rows (bias texel or row
// included) and records the image size in the weight's image_w/image_h.
// General: `wdata` is [N][KH][KW][C]; image KH*KW*C4 + 1 texels wide, N
// high. Depthwise: `wdata` is [KH][KW][N]; image KW*C4 wide, KH + 1 high.
// `bdata` (N halves) may be NULL. Returns image_w * image_h * 4 halves from
// the workspace allocator (the caller frees them), or NULL.
uint16_t* pack_weights_half4(_workspace_* ws, _vtensor_* weight, _vtensor_* bias, const uint16_t* wdata,
                             const uint16_t* bdata, bool depthwise);

// dst[i] = half((src[i] - zero_point) * scale), through a 256-entry table
// above 256 values.
void dequantize_u8_to_half(uint16_t* dst, const uint8_t* src, int zero_point, int count, float scale);
void dequantize_u8_to_half_2d(uint16_t* dst, const uint8_t* src, int zero_point, int rows, int cols,
                              int dst_stride, int src_stride, float scale);

// One "cl_half name[count] = {...};" initialiser, 32 values a line.
bool write_cl_half_array(FILE* f, const std::string& name, const uint16_t* halves, int count);
