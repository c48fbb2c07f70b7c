// Element-wise product of two uint8 tensors of one shape, each in its own
// quantisation, into the output's; on the calling thread, in the interleaved
// or the planar layout.
#include <algorithm>
#include <cmath>

#include "op_entry.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_emul");

bool qopt_product_make_plan(float s_a, int32_t z_a, float s_b, int32_t z_b, float s_out, int32_t z_out,
                            qopt_product_plan* plan, bool unit_divisor_bit) {
  // Expanding S (a - za)(b - zb) gives S ab - Za b - Zb a + Za zb. K0 holds the constant part plus
  // (z_out + 0.5) * s_out, which makes the final floor round to nearest.
  const float za = static_cast<float>(z_a), zb = static_cast<float>(z_b);
  const float S = s_b * s_a;
  const float Za = za * S, Zb = zb * S;
  const float K0 = std::fma(Za, zb, (static_cast<float>(z_out) + 0.5f) * s_out);
  // The largest reachable value: both codes at 256 (65536 bounds any product
  // of two bytes); the lowest: one code at 0, the other at 255.
  const float bound = std::fma(-Zb, za, std::fma(-Za, zb, S * 65536.0f) + K0);
  const float lowest = (static_cast<float>(z_out) + 0.5f) * s_out +
                       S * std::min({-za * (255.0f - zb), -zb * (255.0f - za), 0.0f});
  const double A[3] = {S, Za, Zb};
  int32_t m[3];
  requant_fit_result r;
  // Fits integer multipliers for S, Za and Zb, plus the offset, shift and divisor. If no fit
  // exists, the plan fails.
  if (!requant_fit(REQUANT_FIT_SUM, A, 3, K0, s_out, bound, lowest, m, &r)) return false;
  plan->M1 = m[0];
  plan->K1 = m[1];
  plan->K2 = m[2];
  plan->K0 = r.offset;
  plan->shift = r.shift;
  plan->halvings = r.halvings;
  plan->divisor = r.divisor;
  // Example: exponent 3 gives P = 8, so S = 0.25 becomes M1 = lround(8 * 0.25 * 2) = 4. The shift
  // of 1 then halves the doubled sum.
  if (unit_divisor_bit && r.divisor == 1 && r.exponent > 0) {
    // With P > 1, P * bound <= 2^29: the doubled constants fit.
    const float P = std::ldexp(1.0f, r.exponent);
    const auto twice = [P](float v) { return static_cast<int32_t>(std::lround((P * v) * 2.0f)); };
    plan->M1 = twice(S);
    plan->K1 = twice(Za);
    plan->K2 = twice(Zb);
    plan->K0 = twice(K0);
    plan->shift = 1;
  }
  return true;
}

bool qopt_product_plan_of(const char* source, const char* layer, const _vtensor_* a, const _vtensor_* b,
                          const _vtensor_* out, qopt_product_plan* plan, bool unit_divisor_bit) {
  // Both inputs use their current quantisation; the output uses its pending one.
  if (qopt_product_make_plan(a->scale, a->zero_point, b->scale, b->zero_point, out->next_scale,
                             out->next_zero_point, plan, unit_divisor_bit)) {
    return true;
  }
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: output scale %g gives no integer plan, Errorcode = 0x%x", layer,
           static_cast<double>(out->next_scale), static_cast<unsigned>(ERR_QOPT_PARAM));
  return false;
}

bool qopt_product_buffers(const char* source, const char* layer, _vtensor_* a, _vtensor_* b, _vtensor_* out,
                          int32_t layout, bool keep_output, const uint8_t** pa, const uint8_t** pb,
                          uint8_t** po) {
  *pa = a->u8_data(layout, false);
  *pb = *pa ? b->u8_data(layout, false) : nullptr;
  *po = *pb ? out->u8_data(layout, keep_output) : nullptr;
  if (*po) return true;
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no uint8 data, Errorcode = 0x%x",
           layer, static_cast<unsigned>(ERR_QOPT_PARAM));
  return false;
}

namespace {

// Both entries: the element order does not matter to the product, only that
// all three tensors share one layout.
int emul_entry(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output, bool planar) {
  int ret = 0;
  // op_enter returns true when the call must end, with the code in ret.
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  const char* layer = name ? name : "";
  if (inputs.size() != 2) {
    ZLOG(ZEST_LOG_ERROR, "%s: input.size()==2 does not hold (%zu inputs), Errorcode = 0x%x", layer,
         inputs.size(), static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  _vtensor_* a = inputs[0];
  _vtensor_* b = inputs[1];
  if (!output || !op_has_shape(output) || !a || !b || a->checked_count() != output->count() ||
      b->checked_count() != output->count()) {
    ZLOG(ZEST_LOG_ERROR, "%s: both inputs must hold the output's %d elements, Errorcode = 0x%x", layer,
         output ? output->count() : -1, static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  qopt_product_plan plan;
  if (!qopt_product_plan_of(zest_log_source, layer, a, b, output, &plan)) return ERR_QOPT_PARAM;
  // The planar entry only logs here and still computes the product.
  if (planar && 31 - plan.halvings < 1)
    ZLOG(ZEST_LOG_ERROR, "%d(1) is biger than %d(multiper_bit)", 1, 31 - plan.halvings);
  const uint8_t* pa = nullptr;
  const uint8_t* pb = nullptr;
  uint8_t* out = nullptr;
  // The planar form converts the output's old contents too.
  if (!qopt_product_buffers(zest_log_source, layer, a, b, output, planar ? LAYOUT_NCHW : LAYOUT_NHWC, !planar,
                            &pa, &pb, &out))
    return ERR_QOPT_PARAM;
  const int n = output->count();
  // Every element is computed on the calling thread. Each byte widens to uint32 for the plan's
  // wrapping arithmetic.
  for (int j = 0; j < n; ++j) out[j] = qopt_product(pa[j], pb[j], plan);
  // The output switches to its pending quantisation only after the product has used it.
  output->apply_next_quant();
  return 0;
}

}  // namespace

int qopt_ops_emul_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  return emul_entry(name, ws, inputs, output, false);
}

int qopt_ops_emul(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  return emul_entry(name, ws, inputs, output, true);
}
