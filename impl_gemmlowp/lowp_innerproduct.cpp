// The inner product entries: input (n x K) times weights (K x N) through
// gemmlowp's legacy scale stage, then the uint8 bias in the output's
// quantisation.
#include <algorithm>

#include "lowp_common.h"
#include "lowp_context.h"
#include "lowp_legacy.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_innerproduct");

namespace {

using gemmlowp::MapOrder;

// Shared body of both entries, where layout only picks the buffer order for the fetch and the bias
// add. The steps run in this order: enter, shape checks, the legacy stage from the quantisations,
// the group context, buffers, then the product or the zero-point fill, the bias, and finally
// committing the output quantisation.
int innerproduct(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                 _vtensor_* bias, int layout) {
  int ret = 0;
  // When op_enter returns true it has already stored the result in ret, which is returned as it
  // stands.
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!op_pair_usable(zest_log_source, layer, in, out) || !op_has_shape(weight)) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing or empty weight %p", layer, (void*)weight);
    return ERR_LOWP_PARAM;
  }
  // K flattens c*h*w in 64 bits before it is compared with the weight count. For example, c 512, h
  // 7 and w 7 give K 25088, so N 1000 needs 25,088,000 weights.
  const int64_t K = static_cast<int64_t>(in->c) * in->h * in->w;
  const int N = out->c;
  const bool has_bias = bias && bias->count() > 0;
  // The output must be n x N x 1 x 1. The bias may be longer than N, and only its first N values
  // are used.
  if (out->n != in->n || out->h != 1 || out->w != 1 || weight->count() != K * N ||
      (has_bias && bias->checked_count() < N)) {
    ZLOG(ZEST_LOG_ERROR, "%s: weight of %d and bias of %d values for %lld inputs and %d outputs", layer,
         weight->count(), has_bias ? bias->count() : 0, static_cast<long long>(K), N);
    return op_shape_mismatch(zest_log_source, layer, in, out, N, ERR_LOWP_PARAM);
  }
  // Read from the pending quantisation, because the fill and the bias add both work in the
  // output's new zero point.
  const int32_t z_out = out->next_zero_point;
  lowp_legacy_scale q;
  if (!lowp_legacy_stage(zest_log_source, layer, in, weight, out, &q)) return ERR_LOWP_PARAM;
  // insert true registers an unknown layer name in group 0, so later calls find it.
  gemmlowp::GemmContext* ctx = lowp_group_context(ws, name, true);
  // A missing context returns -1, not ERR_LOWP_PARAM.
  if (!ctx) return -1;

  lowp_legacy_buffers d;
  if (!lowp_legacy_fetch(zest_log_source, layer, "inner product", in, out, weight, has_bias ? bias : nullptr,
                         layout, &d))
    return ERR_LOWP_PARAM;
  uint8_t* dst = d.dst;
  if (q.mult == 0) {
    // A multiplier too small for the stage: every output is the zero point.
    std::fill(dst, dst + out->count(), static_cast<uint8_t>(z_out));
  } else {
    // All three maps are dense row-major, each stride equal to its width: n x K input, K x N
    // weights, n x N result.
    lowp_const_map<MapOrder::RowMajor> lhs(d.src, in->n, static_cast<int>(K), static_cast<int>(K));
    lowp_const_map<MapOrder::RowMajor> rhs(d.w, static_cast<int>(K), N, N);
    lowp_map<MapOrder::RowMajor> result(dst, in->n, N, N);
    lowp_gemm_legacy(ctx, lhs, rhs, &result, in->zero_point, weight->zero_point, q);
  }
  // The bias is added to the finished uint8 outputs, one value per output channel with one pixel
  // each.
  if (has_bias) lowp_legacy_add_bias(layout, dst, d.b, out->n, N, 1, z_out);
  // This runs after every use of next_zero_point, since it makes the pending quantisation current.
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_innerproduct(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          _vtensor_* weight, _vtensor_* bias) {
  return innerproduct(name, ws, input, output, weight, bias, LAYOUT_NCHW);
}

int lowp_ops_innerproduct_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               _vtensor_* weight, _vtensor_* bias) {
  return innerproduct(name, ws, input, output, weight, bias, LAYOUT_NHWC);
}
