// GPU storage of a tensor: its OpenCL buffers and RGBA half-float image, the
// uploads of host data into them, the packing of convolution weights into
// four-channel texels, and the fp16 weight dump.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct _vtensor_;
struct _workspace_;

// Get (or make) the tensor's object and mark it current. An object that
// cannot be made leaves `kind` as it was and gives NULL. The image exists
// only for n == 1: ceil(c/4) * w texels by h, drawn from the image pool.
cl_mem cl_tensor_buffer_f32(_vtensor_* t, cl_mem_flags flags);
cl_mem cl_tensor_buffer_f16(_vtensor_* t, cl_mem_flags flags);
cl_mem cl_tensor_buffer_u8(_vtensor_* t, cl_mem_flags flags);
cl_mem cl_tensor_image(_vtensor_* t, cl_mem_flags flags);

// The same, then the host data go up (a source kind without a conversion
// uploads nothing and leaves `kind` as it was). Buffer padding up to whole
// groups of four elements is written as zeros. The uint8 upload is complete
// when it returns: its source is usually a camera frame the caller frees.
cl_mem cl_upload_buffer_f32(_vtensor_* t, cl_mem_flags flags);
cl_mem cl_upload_buffer_u8(_vtensor_* t, cl_mem_flags flags);
cl_mem cl_upload_buffer_f16(_vtensor_* t, cl_mem_flags flags, int layout);
cl_mem cl_upload_image(_vtensor_* t, cl_mem_flags flags, int layout);

// Texels per pixel of a c-channel activation image.
inline int cl_c4(int c) { return (c + 3) / 4; }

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
