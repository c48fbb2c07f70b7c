// The generic convolution: any kernel, stride, pads and dilation, every
// channel count, bias optional, on the calling thread. It also takes every
// layer the specialised variants do not serve. It runs the packed kernel in
// blocks of 8 output channels, packing the weights per call; a dilated layer
// has its windows gathered row by row first.
#include <cstring>

#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv_common");

namespace {

// value - zero_point for n bytes: 16 a step, then one at a time. The int16
// subtraction wraps as the scalar one does.
void widen_run(const uint8_t* src, int16_t* dst, std::size_t n, int16_t zero_point) {
  const int16x8_t z = vdupq_n_s16(zero_point);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t v = vld1q_u8(src + i);
    // vmovl_u8 zero-extends to 0..255, which fits int16 unchanged. Example: byte 200 with
    // zero_point 128 gives 72.
    vst1q_s16(dst + i, vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v))), z));
    vst1q_s16(dst + i + 8, vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(v))), z));
  }
  // The scalar tail: n = 20 takes one 16-value step, then 4 values here.
  for (; i < n; ++i) dst[i] = static_cast<int16_t>(src[i] - zero_point);
}

// A dilated layer's output row is a plain convolution of its windows laid
// side by side: kh rows of out_w windows, each the kw taps of one window row,
// read one window apart.
conv_geometry gathered_row(const conv_geometry& g) {
  // Example: a 3x3 kernel, dilation 2, out_w 10 gives in_h 3, in_w 30 and stride_w 3. Output x
  // then reads gathered columns 3x to 3x+2, exactly its three taps. Channels and out_w are kept.
  conv_geometry r = g;
  r.batch = 1;
  r.in_h = g.kernel_h;
  r.in_w = g.out_w * g.kernel_w;
  r.out_h = 1;
  r.stride_h = 1;
  r.stride_w = g.kernel_w;
  r.dilation_h = r.dilation_w = 1;
  r.pad_top = r.pad_left = r.pad_bottom = r.pad_right = 0;
  return r;
}

// Output row oy's windows in P, in the order gathered_row reads them.
void gather_row(const int16_t* P, const conv_geometry& g, int oy, int16_t* dst) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t row = static_cast<std::size_t>(g.padded_w()) * C;
  for (int ky = 0; ky < g.kernel_h; ++ky) {
    const int16_t* src =
        P + (static_cast<std::size_t>(oy) * g.stride_h + static_cast<std::size_t>(ky) * g.dilation_h) * row;
    for (int ox = 0; ox < g.out_w; ++ox) {
      for (int kx = 0; kx < g.kernel_w; ++kx, dst += C) {
        const std::size_t x =
            static_cast<std::size_t>(ox) * g.stride_w + static_cast<std::size_t>(kx) * g.dilation_w;
        // Each tap copies in_c values, so window ox fills kernel_w * in_c consecutive values.
        // gathered_row's stride_w of kernel_w matches that layout.
        std::memcpy(dst, src + x * C, C * sizeof(int16_t));
      }
    }
  }
}

}  // namespace

// Writes (pad_top + h + pad_bottom) rows of (pad_left + w + pad_right) * c int16 values. The pads
// are 0, the value a byte equal to zero_point widens to. Example: w 4, c 3, one column of pads
// each side gives rows of 18 values.
void qopt_pad_input_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int w, int h, int c,
                        int pad_left, int pad_right, int pad_top, int pad_bottom) {
  const std::size_t row = static_cast<std::size_t>(pad_left + w + pad_right) * c;
  std::memset(dst, 0, static_cast<std::size_t>(pad_top) * row * sizeof(int16_t));
  dst += static_cast<std::size_t>(pad_top) * row;
  const std::size_t run = static_cast<std::size_t>(w) * c;
  for (int y = 0; y < h; ++y) {
    std::memset(dst, 0, static_cast<std::size_t>(pad_left) * c * sizeof(int16_t));
    int16_t* d = dst + static_cast<std::size_t>(pad_left) * c;
    widen_run(src, d, run, zero_point);
    std::memset(d + run, 0, static_cast<std::size_t>(pad_right) * c * sizeof(int16_t));
    src += run;
    dst += row;
  }
  std::memset(dst, 0, static_cast<std::size_t>(pad_bottom) * row * sizeof(int16_t));
}

// Converts rows * row_len contiguous bytes between zeroed rows. A rows of 0 or less writes only
// the zero rows.
void qopt_pad_rows_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int rows, int row_len,
                       int rows_before, int rows_after) {
  const std::size_t len = static_cast<std::size_t>(row_len);
  std::memset(dst, 0, static_cast<std::size_t>(rows_before) * len * sizeof(int16_t));
  dst += static_cast<std::size_t>(rows_before) * len;
  const std::size_t n = rows > 0 ? static_cast<std::size_t>(rows) * len : 0;
  widen_run(src, dst, n, zero_point);
  std::memset(dst + n, 0, static_cast<std::size_t>(rows_after) * len * sizeof(int16_t));
}

// The gather buffer's size in int16 values: one output row's windows. An undilated layer needs no
// buffer, so it asks for no extra scratch.
std::size_t qopt_conv_common_gather_values(const conv_geometry& g) {
  if (!qopt_dilated(g)) return 0;
  return static_cast<std::size_t>(g.kernel_h) * g.out_w * g.kernel_w * g.in_c;
}

// An undilated image runs in one packed call over the padded plane. A dilated one gathers each
// output row and runs it with the gathered geometry, reusing one gather buffer for every row.
void qopt_conv_common_image(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                            const conv_geometry& g, const qopt_requant& rq, int16_t* gather, uint8_t* out) {
  const int blocks = qopt_packed_blocks(g);
  if (!qopt_dilated(g)) {
    qopt_conv_packed(P, packed, padded_bias, g, rq, qopt_packed_range{0, g.out_h, 0, g.out_w, 0, blocks},
                     out);
    return;
  }
  const conv_geometry r = gathered_row(g);
  const qopt_packed_range row{0, 1, 0, g.out_w, 0, blocks};
  const std::size_t out_row = static_cast<std::size_t>(g.out_w) * g.out_c;
  for (int oy = 0; oy < g.out_h; ++oy) {
    gather_row(P, g, oy, gather);
    // Each gathered call writes one output row of out_w * out_c bytes at row oy.
    qopt_conv_packed(gather, packed, padded_bias, r, rq, row, out + oy * out_row);
  }
}

int qopt_ops_conv_nhwc_common(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  qopt_conv_call call;
  const int32_t ret = qopt_conv_prepare(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  const conv_geometry& g = call.g;
  // Depthwise layers are refused before any scratch is taken.
  if (call.depthwise) return qopt_conv_refuse(zest_log_source, name, "qopt_ops_conv_nhwc_common", g);

  // The bias first: every part after it stays aligned to its element.
  const std::size_t bias_values =
      static_cast<std::size_t>(qopt_packed_lanes(qopt_packed_kernel::n8)) * qopt_packed_blocks(g);
  const std::size_t weight_values = qopt_packed_weights_count(g);
  const std::size_t plane = static_cast<std::size_t>(g.padded_h()) * g.padded_w() * g.in_c;
  const std::size_t bytes = bias_values * sizeof(int32_t) +
                            (weight_values + plane + qopt_conv_common_gather_values(g)) * sizeof(int16_t);
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  int32_t* padded_bias = scratch.as<int32_t>();
  int16_t* packed = reinterpret_cast<int16_t*>(padded_bias + bias_values);
  int16_t* P = packed + weight_values;
  int16_t* gather = P + plane;
  // The weights are packed on every call; no cached form is looked up here.
  qopt_pack_weights_s16(call.weight, call.w_zp, g, qopt_packed_kernel::n8, packed);
  qopt_pack_bias(call.bias, g, padded_bias);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  // One padded plane serves all images: each image is padded into it and convolved before the next
  // overwrites it.
  for (int b = 0; b < g.batch; ++b) {
    qopt_pad_input_s16(call.in + b * in_image, P, static_cast<int16_t>(call.in_zp), g.in_w, g.in_h, g.in_c,
                       g.pad_left, g.pad_right, g.pad_top, g.pad_bottom);
    qopt_conv_common_image(P, packed, padded_bias, g, call.rq, gather, call.out + b * out_image);
  }
  output->apply_next_quant();
  return 0;
}

// Returns true when the caller must return *ret at once. A NULL workspace gives ERR_QOPT_PARAM. A
// prepare run gives 0 after the call is counted. Otherwise it returns false with *ret 0.
bool qopt_conv_enter(const char* source, const char* name, _workspace_* ws, int* ret) {
  if (!ws) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
             "%s: workspace is NULL, Errorcode = 0x%x", name ? name : "",
             static_cast<unsigned>(ERR_QOPT_PARAM));
    *ret = ERR_QOPT_PARAM;
    return true;
  }
  ++ws->call_index;
  *ret = 0;
  return ws->prepare_run;
}

// buffers picks the full qopt_conv_prepare or qopt_conv_check. Either failure returns true with
// its code in *ret, as does an early return from qopt_conv_enter.
bool qopt_conv_begin(const char* source, const char* name, _workspace_* ws, _vtensor_* input,
                     _vtensor_* output, _vtensor_* weight, _vtensor_* bias, const opp_conv* param,
                     bool buffers, qopt_conv_call* call, int* ret) {
  if (qopt_conv_enter(source, name, ws, ret)) return true;
  *ret = buffers ? qopt_conv_prepare(source, name, input, output, weight, bias, param, call)
                 : qopt_conv_check(source, name, input, output, weight, bias, param, call);
  return *ret != 0;
}
