// Writing an interleaved 8-bit image into a uint8 input tensor.
#pragma once

#include <cstdint>

struct _vtensor_;
struct _workspace_;

// De-interleaves the image (h rows of `stride` bytes, w pixels of c bytes)
// into the tensor as planar uint8 (layout 1). The tensor must be 1 x c x h x w:
// otherwise an ERROR line names the first differing dim and nothing is
// written; so is a stride below w * c when there is more than one row.
// 0, ERR_CORE_PARAM, or ERR_CORE_NULL_ARG (no tensor, image or destination
// buffer).
int32_t img2tensor(_vtensor_* tensor_img, const uint8_t* data, int w, int h, int stride, int c);
// The same into interleaved uint8 (layout 2).
int32_t img2tensor_nhwc(_vtensor_* tensor_img, const uint8_t* data, int w, int h, int stride,
                        int c);
// A new 1 x c x h x w tensor of ws filled by img2tensor / img2tensor_nhwc;
// the caller owns it. NULL on failure.
_vtensor_* img2tensor_new(_workspace_* ws, const uint8_t* data, int w, int h, int stride, int c);
_vtensor_* img2tensor_nhwc_new(_workspace_* ws, const uint8_t* data, int w, int h, int stride,
                               int c);
