// GPU storage of a tensor: its OpenCL buffers and RGBA half-float image, and
// the uploads of host data into them. The segmentation API uploads the
// camera frame with cl_upload_buffer_u8; the GPU operators use the rest. A
// build without the GPU backend has stand-ins that make nothing and give NULL.
#pragma once

#include <CL/cl.h>

struct _vtensor_;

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
