// The float NHWC convolution family of "COPT": the variants on raw buffers
// and a checked geometry, the pure choice among them that both passes use,
// and the weight packers of the vector kernels.
#pragma once

#include <cstdint>

#include "geometry.h"

struct _workspace_;

// One convolution call, fetched and checked by the dispatcher.
struct copt_conv_args {
  conv_geometry g;
  const float* in;      // g.batch images of in_h x in_w x in_c
  const float* weight;  // [out_c][kh][kw][in_c / group]; depthwise: [kh][kw][in_c]
  const float* bias;    // out_c floats, or NULL
  float* out;           // g.batch images of out_h x out_w x out_c
  int act_fused;        // the output's hand-shake fields
  float act_max;
};

enum class copt_conv_variant : int32_t {
  depthwise,  // copt_ops_depthwiseconv_nhwc
  conv1x1_packed_V8_0,
  conv1x1_packed_V8_1,
  conv1x1_common,
  conv1x1_V2,
  ch3_3x3_s2,  // copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4
  ch3_5x5_s2,  // copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4
  conv3x3_s1_packed_V8,
  packed_V8,
  common_V4,
  generic,
};

enum class copt_depthwise_variant : int32_t { s1_V2, s1, s2, generic };

// Which variant computes a layer of this (checked) geometry. Every variant
// but the generic one applies the fused clamp, so the set-up pass marks the
// outputs of exactly those.
copt_conv_variant select_copt_conv_variant(const conv_geometry& g, bool has_bias);
copt_depthwise_variant select_copt_depthwise_variant(const conv_geometry& g, bool has_bias);
// Whether a variant computes this geometry correctly; a variant called with
// anything else returns ERR_COPT_PARAM without writing.
bool copt_conv_accepts(copt_conv_variant v, const conv_geometry& g, bool has_bias);
bool copt_depthwise_accepts(copt_depthwise_variant v, const conv_geometry& g, bool has_bias);
// The geometry every variant needs: valid, and a plain (group 1) or
// depthwise layer with out_c = in_c.
bool copt_conv_geometry_ok(const conv_geometry& g);

// Each returns 0, ERR_COPT_PARAM for a geometry it does not compute, or
// ERR_COPT_MALLOC when its scratch cannot be had (the output untouched).
// Every image of the batch is computed.
int copt_ops_conv_nhwc_run(_workspace_* ws, const copt_conv_args& a);  // the dispatcher's run pass
int copt_ops_conv_nhwc_3x3_s1x1_packed_V8(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_common_V4(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_packed_V8(_workspace_* ws, const copt_conv_args& a);
// Any geometry, groups and dilations included; never clamps.
int copt_ops_conv_nhwc_generic(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_1x1_s1x1_common(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_1x1_s1x1_V2(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4(_workspace_* ws, const copt_conv_args& a);
int copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4(_workspace_* ws, const copt_conv_args& a);
int copt_ops_depthwiseconv_nhwc(_workspace_* ws, const copt_conv_args& a);
int copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2(_workspace_* ws, const copt_conv_args& a);
int copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8(_workspace_* ws, const copt_conv_args& a);
int copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8(_workspace_* ws, const copt_conv_args& a);
// Any kernel, stride, pads and dilation.
int copt_ops_depthwiseconv_nhwc_generic(_workspace_* ws, const copt_conv_args& a);

// Weight packers (sources in [c_out][kh][kw][c_w] order); c_out is a
// multiple of the group width (4 or 8), c_out <= 0 packs nothing.
// Filter element (o, tap p, channel ci) goes to (o/4)*108 + p*12 + (o%4)*3 + ci.
void pack_weights_3x3_ch3_V4(const float* src, float* dst, int c_out);
// The same with 25 taps: (o/4)*300 + p*12 + (o%4)*3 + ci.
void pack_weights_5x5_ch3_V4(const float* src, float* dst, int c_out);
// (o, ky, kx, ci) to (o/8)*8K + ((ky*kw + kx)*c_w + ci)*8 + o%8, K = kh*kw*c_w.
void pack_weights_V8(const float* src, float* dst, int kw, int kh, int c_w, int c_out);
// (o, ky, kx, ci) to (o/8)*8K + ((ky*(c_w/4) + ci/4)*kw + kx)*32 + (ci%4)*8 + o%8;
// channels past the last whole block of 4 are not packed.
void pack_weights_3x3_V8(const float* src, float* dst, int kw, int kh, int c_w, int c_out);
