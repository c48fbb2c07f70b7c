// The mul entries: the product of two inputs with size-1 (or shorter) axes
// repeated over the output's; equal shapes are emul's.
#include <algorithm>

#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_multi.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// ERROR lines of both mul entries are filed under this source.
ZEST_LOG_SOURCE("impl_gemmlowp/lowp_mul");

namespace {

// Every axis of t at least 1 and at most the output's: coordinates are
// clamped to the last index, so any such axis is repeated.
bool broadcastable(const _vtensor_* t, const _vtensor_* out) {
  return op_has_shape(t) && t->n <= out->n && t->c <= out->c && t->h <= out->h && t->w <= out->w;
}

// Gives the element offset in t of output coordinate (i, k, y, x) in the given layout, with each
// coordinate clamped to t's last index. A one-channel t in NHWC read at k = 5 uses k = 0, so that
// channel repeats over all output channels.
int64_t offset_of(const _vtensor_* t, int layout, int i, int k, int y, int x) {
  i = std::min(i, t->n - 1);
  k = std::min(k, t->c - 1);
  y = std::min(y, t->h - 1);
  x = std::min(x, t->w - 1);
  return layout == LAYOUT_NCHW ? (((static_cast<int64_t>(i) * t->c + k) * t->h + y) * t->w + x)
                               : (((static_cast<int64_t>(i) * t->h + y) * t->w + x) * t->c + k);
}

// Both public entries run this body and differ only in layout. Two inputs are required. Equal
// shapes go to emul; otherwise both inputs must broadcast to the output, and each output element
// is the requantised product of the two clamped reads.
int mul(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* out, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (inputs.size() != 2) {
    ZLOG(ZEST_LOG_ERROR, "%s: input size %d, ErrorCode = 0x%x", layer, static_cast<int>(inputs.size()),
         static_cast<unsigned>(ERR_LOWP_PARAM));
    return ERR_LOWP_PARAM;
  }
  _vtensor_* a = inputs[0];
  _vtensor_* b = inputs[1];
  // Equal dimensions go to emul before the output is checked, so the broadcast path never sees
  // them.
  if (a && b && lowp_same_dims(a, b)) {
    // emul counts the call again, as its own layer would.
    return layout == LAYOUT_NCHW ? lowp_ops_emul(name, ws, inputs, out)
                                 : lowp_ops_emul_nhwc(name, ws, inputs, out);
  }
  if (!op_has_shape(out) || !broadcastable(a, out) || !broadcastable(b, out)) {
    ZLOG(ZEST_LOG_ERROR, "%s: inputs do not broadcast to the output", layer);
    return ERR_LOWP_PARAM;
  }
  lowp_product_params p;
  // The integer parameters carry the current quantisations of a and b into the output's pending
  // one. A failure logs and refuses before any buffer is touched.
  if (!lowp_fit_product_of(zest_log_source, layer, a, b, out, &p)) return ERR_LOWP_PARAM;
  const uint8_t* data[2];
  uint8_t* dst = nullptr;
  if (!lowp_fetch_inputs(zest_log_source, layer, inputs, layout, data, out, &dst)) return ERR_LOWP_PARAM;
  // j walks dst in memory order. The loops nest as n, c, h, w for NCHW and n, h, w, c for NHWC, so
  // dst[j] is always the element at (i, k, y, x).
  int64_t j = 0;
  for (int i = 0; i < out->n; ++i) {
    if (layout == LAYOUT_NCHW) {
      for (int k = 0; k < out->c; ++k)
        for (int y = 0; y < out->h; ++y)
          for (int x = 0; x < out->w; ++x, ++j)
            dst[j] = lowp_eval_product(p, data[0][offset_of(a, layout, i, k, y, x)],
                                       data[1][offset_of(b, layout, i, k, y, x)]);
    } else {
      for (int y = 0; y < out->h; ++y)
        for (int x = 0; x < out->w; ++x)
          for (int k = 0; k < out->c; ++k, ++j)
            dst[j] = lowp_eval_product(p, data[0][offset_of(a, layout, i, k, y, x)],
                                       data[1][offset_of(b, layout, i, k, y, x)]);
    }
  }
  // The output's pending quantisation becomes current only after every element is written.
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_mul(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output) {
  return mul(name, ws, inputs, output, LAYOUT_NCHW);
}

int lowp_ops_mul_nhwc(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output) {
  return mul(name, ws, inputs, output, LAYOUT_NHWC);
}
