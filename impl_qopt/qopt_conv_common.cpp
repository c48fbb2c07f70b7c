// The generic convolution: any kernel, stride, pads and dilation, every
// channel count, bias optional, on the calling thread. It also takes every
// layer the specialised variants do not serve.
#include <cstring>

#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv_common");

void qopt_pad_input_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int w, int h, int c,
                        int pad_left, int pad_right, int pad_top, int pad_bottom) {
  const std::size_t row = static_cast<std::size_t>(pad_left + w + pad_right) * c;
  std::memset(dst, 0, static_cast<std::size_t>(pad_top) * row * sizeof(int16_t));
  dst += static_cast<std::size_t>(pad_top) * row;
  const int run = w * c;
  for (int y = 0; y < h; ++y) {
    std::memset(dst, 0, static_cast<std::size_t>(pad_left) * c * sizeof(int16_t));
    int16_t* d = dst + static_cast<std::size_t>(pad_left) * c;
    for (int i = 0; i < run; ++i) d[i] = static_cast<int16_t>(src[i] - zero_point);
    std::memset(d + run, 0, static_cast<std::size_t>(pad_right) * c * sizeof(int16_t));
    src += run;
    dst += row;
  }
  std::memset(dst, 0, static_cast<std::size_t>(pad_bottom) * row * sizeof(int16_t));
}

void qopt_pad_rows_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int rows, int row_len,
                       int rows_before, int rows_after) {
  const std::size_t len = static_cast<std::size_t>(row_len);
  std::memset(dst, 0, static_cast<std::size_t>(rows_before) * len * sizeof(int16_t));
  dst += static_cast<std::size_t>(rows_before) * len;
  const std::size_t n = rows > 0 ? static_cast<std::size_t>(rows) * len : 0;
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(src[i] - zero_point);
  std::memset(dst + n, 0, static_cast<std::size_t>(rows_after) * len * sizeof(int16_t));
}

void qopt_conv_common_image(const int16_t* P, const int16_t* W, const int32_t* bias, const conv_geometry& g,
                            const qopt_requant& rq, uint8_t* out) {
  const int C = g.in_c;
  const std::size_t Wp = static_cast<std::size_t>(g.padded_w());
  const std::size_t tap_row = static_cast<std::size_t>(g.dilation_h) * Wp * C;
  const std::size_t tap_col = static_cast<std::size_t>(g.dilation_w) * C;
  const std::size_t filter = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * C;
  for (int oy = 0; oy < g.out_h; ++oy) {
    for (int ox = 0; ox < g.out_w; ++ox) {
      const int16_t* window =
          P +
          (static_cast<std::size_t>(oy) * g.stride_h * Wp + static_cast<std::size_t>(ox) * g.stride_w) * C;
      uint8_t* o = out + (static_cast<std::size_t>(oy) * g.out_w + ox) * g.out_c;
      for (int oc = 0; oc < g.out_c; ++oc) {
        const int16_t* w = W + oc * filter;
        // Sums wrap in 32 bits.
        uint32_t acc = bias ? static_cast<uint32_t>(bias[oc]) : 0u;
        for (int ky = 0; ky < g.kernel_h; ++ky) {
          for (int kx = 0; kx < g.kernel_w; ++kx) {
            const int16_t* x = window + ky * tap_row + kx * tap_col;
            for (int c = 0; c < C; ++c) acc += static_cast<uint32_t>(x[c] * w[c]);
            w += C;
          }
        }
        o[oc] = qopt_requant_away(static_cast<int32_t>(acc), rq);
      }
    }
  }
}

int qopt_ops_conv_nhwc_common(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  qopt_conv_call call;
  const int32_t ret = qopt_conv_prepare(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  const conv_geometry& g = call.g;
  if (call.depthwise) return qopt_conv_refuse(zest_log_source, name, "qopt_ops_conv_nhwc_common", g);

  const std::size_t plane = static_cast<std::size_t>(g.padded_h()) * g.padded_w() * g.in_c;
  const std::size_t weights = static_cast<std::size_t>(g.out_c) * g.kernel_h * g.kernel_w * g.in_c;
  qopt_scratch padded(ws, plane * sizeof(int16_t));
  qopt_scratch widened(ws, weights * sizeof(int16_t));
  if (!padded.ok() || !widened.ok()) {
    return qopt_no_memory(zest_log_source, name, (plane + weights) * sizeof(int16_t));
  }
  int16_t* P = padded.as<int16_t>();
  int16_t* W = widened.as<int16_t>();
  for (std::size_t i = 0; i < weights; ++i) W[i] = static_cast<int16_t>(call.weight[i] - call.w_zp);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  for (int b = 0; b < g.batch; ++b) {
    qopt_pad_input_s16(call.in + b * in_image, P, static_cast<int16_t>(call.in_zp), g.in_w, g.in_h, g.in_c,
                       g.pad_left, g.pad_right, g.pad_top, g.pad_bottom);
    qopt_conv_common_image(P, W, call.bias, g, call.rq, call.out + b * out_image);
  }
  output->apply_next_quant();
  return 0;
}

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

bool qopt_conv_begin(const char* source, const char* name, _workspace_* ws, _vtensor_* input,
                     _vtensor_* output, _vtensor_* weight, _vtensor_* bias, const opp_conv* param,
                     bool buffers, qopt_conv_call* call, int* ret) {
  if (qopt_conv_enter(source, name, ws, ret)) return true;
  *ret = buffers ? qopt_conv_prepare(source, name, input, output, weight, bias, param, call)
                 : qopt_conv_check(source, name, input, output, weight, bias, param, call);
  return *ret != 0;
}
