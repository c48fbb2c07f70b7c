// Bilinear resize of uint8 feature maps, shared with the quantised backend
// ("QOPT" registers lowp_ops_interp_nhwc as its interp entry).
//
// The output's h and w give the target size; n and c come from the input and
// must match the output's. Equal sizes copy the input (with its
// quantisation); otherwise the result is requantised to the output's pending
// quantisation when scale or zero point differ, and the pending quantisation
// becomes current. Failures (shapes, sizes above 65535, unsupported
// quantisation, allocation) return ERR_LOWP_PARAM after an ERROR line with the
// output untouched.
#pragma once

#include <cstdint>

struct _vtensor_;
struct _workspace_;
struct opp_interp;

// NCHW (layout 1), one plane at a time on the calling thread.
int lowp_ops_interp(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_interp* param);
// NHWC (layout 2); the images of a batch are split over up to nthread threads.
int lowp_ops_interp_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param);

// out[i] = (top[i] * (256 - weight) + bottom[i] * weight) >> 16, saturated to
// 255, for rows of horizontally blended values with 8 fractional bits.
void lowp_interp_row_u8(const uint16_t* top, const uint16_t* bottom, uint8_t* out, int count, int weight);
