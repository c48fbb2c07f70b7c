// The activation entries: relu (clip at the input zero point, then
// requantise), leaky relu and prelu (two-sided slope), and the 256-entry
// lookup of nolinear_map.
#include <algorithm>
#include <cstring>

#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_fit.h"
#include "lowp_ops.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_relu");

namespace {

// Relu on uint8 codes: a code below the input zero point stands for a negative value, so raising
// it to z_in is relu; e.g. z_in 128 turns 100 into 128 and keeps 200. Returns 0 or ERR_LOWP_PARAM.
int relu_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, true)) return ERR_LOWP_PARAM;
  const int32_t z_in = in->zero_point;
  // z_in is cast to the uint8 floor below, so it must lie in 0..255.
  if (!lowp_zero_point_ok(z_in)) {
    ZLOG(ZEST_LOG_ERROR, "%s: input zero point %d outside 0..255", layer, z_in);
    return ERR_LOWP_PARAM;
  }
  bool requant = false;
  requant_params q;
  // The clipped values run from z_in up.
  if (!lowp_codes_requant(zest_log_source, layer, in, out, z_in, &requant, &q)) return ERR_LOWP_PARAM;
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  const int count = in->count();
  const uint8_t floor = static_cast<uint8_t>(z_in);
  // With z_in 0 every code already meets the floor, so a copy is enough, and none is needed when
  // the buffers coincide.
  if (z_in == 0) {
    if (src != dst) std::memcpy(dst, src, static_cast<size_t>(count));
  } else {
    for (int i = 0; i < count; ++i) dst[i] = std::max(src[i], floor);
  }
  // Requantisation runs in place on the clipped codes, only when lowp_codes_requant asked for it.
  if (requant) requantize_u8(dst, dst, count, q.mult, q.offset, q.shift);
  out->apply_next_quant();
  return 0;
}

// Leaky relu (one `slope`) and prelu (`slopes`, one per channel).
int slope_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, bool per_channel,
                _vtensor_* slopes, float slope, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, true)) return ERR_LOWP_PARAM;
  const int c = in->c;
  const int32_t z_in = in->zero_point;
  if (!lowp_zero_point_ok(z_in)) {
    ZLOG(ZEST_LOG_ERROR, "%s: input zero point %d outside 0..255", layer, z_in);
    return ERR_LOWP_PARAM;
  }
  const float* a = nullptr;
  if (per_channel) {
    if (!lowp_param_count(zest_log_source, layer, slopes, c, "slope")) return ERR_LOWP_PARAM;
    a = slopes->f32_data(LAYOUT_NCHW, false);
    if (!a) return ERR_LOWP_PARAM;
  }
  // Prelu fits one table entry per channel and leaky relu a single one; the entries live in
  // per-thread scratch sized for that count.
  const int fits = per_channel ? c : 1;
  auto* table = static_cast<lowp_slope_params*>(lowp_thread_scratch(sizeof(lowp_slope_params) * fits));
  if (!table) {
    ZLOG(ZEST_LOG_ERROR, "%s: no memory for the slope tables", layer);
    return ERR_LOWP_PARAM;
  }
  // Every slope is fitted before the buffers are taken, so a slope that does not fit fails the op
  // with no output written.
  for (int k = 0; k < fits; ++k) {
    const float s = a ? a[k] : slope;
    if (!lowp_fit_slope(in->scale, z_in, out->next_scale, out->next_zero_point, s, &table[k])) {
      ZLOG(ZEST_LOG_ERROR, "%s: slope %g does not fit scale %g into scale %g", layer, s, in->scale,
           out->next_scale);
      return ERR_LOWP_PARAM;
    }
  }
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  const int64_t plane = in->plane();
  // NCHW: each channel plane uses one entry throughout; at is the start of plane (b, k), e.g. b 1,
  // k 2 with c 3 gives (1 * 3 + 2) * plane.
  if (layout == LAYOUT_NCHW) {
    for (int b = 0; b < in->n; ++b) {
      for (int k = 0; k < c; ++k) {
        const lowp_slope_params& p = table[per_channel ? k : 0];
        const int64_t at = (static_cast<int64_t>(b) * c + k) * plane;
        for (int64_t i = 0; i < plane; ++i) dst[at + i] = lowp_eval_slope(p, z_in, src[at + i]);
      }
    }
  } else {
    // NHWC: the channels alternate inside each pixel, so the entry is picked per element.
    const int64_t pixels = static_cast<int64_t>(in->n) * plane;
    for (int64_t i = 0; i < pixels; ++i) {
      for (int k = 0; k < c; ++k)
        dst[i * c + k] = lowp_eval_slope(table[per_channel ? k : 0], z_in, src[i * c + k]);
    }
  }
  out->apply_next_quant();
  return 0;
}

// Replaces each code with table[code]; the table must have 256 uint8 entries so that every code
// 0..255 has one.
int map_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* table,
              int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, true) ||
      !lowp_param_count(zest_log_source, layer, table, 256, "table")) {
    return ERR_LOWP_PARAM;
  }
  const uint8_t* t = table->u8_data(LAYOUT_NCHW, false);
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!t || !op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  // The lookup runs over the flat count in whichever layout op_u8_buffers gave, since it does not
  // depend on position.
  const int count = in->count();
  for (int i = 0; i < count; ++i) dst[i] = t[src[i]];
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return relu_entry(name, ws, input, output, LAYOUT_NCHW);
}
int lowp_ops_relu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return relu_entry(name, ws, input, output, LAYOUT_NHWC);
}
// Leaky relu gets only an NCHW entry here; its one scalar slope serves every channel.
int lowp_ops_leaky_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float slope) {
  return slope_entry(name, ws, input, output, false, nullptr, slope, LAYOUT_NCHW);
}
int lowp_ops_prelu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* slope) {
  // The 0.0f scalar slope is never read on the per-channel path, where each channel's slope comes
  // from the tensor.
  return slope_entry(name, ws, input, output, true, slope, 0.0f, LAYOUT_NCHW);
}
int lowp_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope) {
  return slope_entry(name, ws, input, output, true, slope, 0.0f, LAYOUT_NHWC);
}
int lowp_ops_nolinear_map(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const char* map_name, _vtensor_* table) {
  (void)map_name;
  return map_entry(name, ws, input, output, table, LAYOUT_NCHW);
}
int lowp_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table) {
  (void)map_name;
  return map_entry(name, ws, input, output, table, LAYOUT_NHWC);
}
