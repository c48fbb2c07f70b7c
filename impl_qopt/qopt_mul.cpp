// Product of two uint8 tensors with broadcasting: equal shapes go to the
// element-wise product; otherwise a tensor of one pixel per image (a
// per-channel factor) or of size 1 along any axis is repeated.
#include <algorithm>

#include "op_entry.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_mul");

namespace {

// The two range lines carry the entry's signature and line numbers as the
// system's log documents them, whatever this file's own layout.
constexpr const char kMulSignature[] =
    "int qopt_ops_mul_nhwc(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*)";
constexpr int kNoMultiplierBitLine = 183;
constexpr int kUnitDivisorLine = 201;

bool same_dims(const _vtensor_* a, const _vtensor_* b) {
  return a->n == b->n && a->c == b->c && a->h == b->h && a->w == b->w;
}

// Each of t's dims is 1 or the output's.
bool broadcasts(const _vtensor_* t, const _vtensor_* out) {
  return (t->n == 1 || t->n == out->n) && (t->c == 1 || t->c == out->c) && (t->h == 1 || t->h == out->h) &&
         (t->w == 1 || t->w == out->w);
}

}  // namespace

int qopt_ops_mul_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  const char* layer = name ? name : "";
  if (inputs.size() != 2 || !inputs[0] || !inputs[1] || !output || !op_has_shape(inputs[0]) ||
      !op_has_shape(inputs[1]) || !op_has_shape(output)) {
    ZLOG(ZEST_LOG_ERROR, "%s: two inputs and an output are required, Errorcode = 0x%x", layer,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  _vtensor_* a = inputs[0];
  _vtensor_* b = inputs[1];
  if (same_dims(a, b)) return qopt_ops_emul_nhwc(name, ws, inputs, output);
  if (!broadcasts(a, output) || !broadcasts(b, output) || std::max(a->n, b->n) != output->n ||
      std::max(a->c, b->c) != output->c || std::max(a->h, b->h) != output->h ||
      std::max(a->w, b->w) != output->w) {
    ZLOG(ZEST_LOG_ERROR, "%s: %dx%dx%dx%d times %dx%dx%dx%d does not give %dx%dx%dx%d, Errorcode = 0x%x",
         layer, a->n, a->c, a->h, a->w, b->n, b->c, b->h, b->w, output->n, output->c, output->h, output->w,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  qopt_product_plan plan;
  if (!qopt_product_plan_of(zest_log_source, layer, a, b, output, &plan, true)) return ERR_QOPT_PARAM;
  if (31 - plan.halvings < 1) {
    zest_log(ZEST_LOG_ERROR, 0, zest_log_source, kMulSignature, kNoMultiplierBitLine,
             "%d(1) is biger than %d(multiper_bit)", 1, 31 - plan.halvings);
  }
  // A divisor of 1: the output scale is as fine as the plan's unit.
  if (plan.divisor <= 1) {
    zest_log(ZEST_LOG_ERROR, 0, zest_log_source, kMulSignature, kUnitDivisorLine,
             "%d(e32a) is biger than %d(e32)", 1, plan.divisor);
  }
  const uint8_t* pa = nullptr;
  const uint8_t* pb = nullptr;
  uint8_t* out = nullptr;
  if (!qopt_product_buffers(zest_log_source, layer, a, b, output, LAYOUT_NHWC, true, &pa, &pb, &out))
    return ERR_QOPT_PARAM;
  // Element (i, y, x, c) of each input, its size-1 axes repeated.
  const int N = output->n, H = output->h, W = output->w, C = output->c;
  for (int i = 0; i < N; ++i)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < C; ++c) {
          const uint8_t qa = pa[a->offset_nhwc(std::min(i, a->n - 1), std::min(y, a->h - 1),
                                               std::min(x, a->w - 1), std::min(c, a->c - 1))];
          const uint8_t qb = pb[b->offset_nhwc(std::min(i, b->n - 1), std::min(y, b->h - 1),
                                               std::min(x, b->w - 1), std::min(c, b->c - 1))];
          out[output->offset_nhwc(i, y, x, c)] = qopt_product(qa, qb, plan);
        }
  output->apply_next_quant();
  return 0;
}
