// The emul entries: the element-wise product of exactly two inputs.
#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_multi.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_emul");

namespace {

// Checks the inputs against the output, fits the product parameters for the pair, then fetches the
// byte buffers; no element is written unless all three succeed. Output element j comes from
// element j of both inputs, and afterwards the output's pending quantisation becomes current.
int emul(const char* name, lowp_tensors& inputs, _vtensor_* out, int layout) {
  const char* layer = lowp_layer(name);
  if (!lowp_inputs_match_output(zest_log_source, layer, inputs, out)) return ERR_LOWP_PARAM;
  const _vtensor_* a = inputs[0];
  const _vtensor_* b = inputs[1];
  lowp_product_params p;
  if (!lowp_fit_product_of(zest_log_source, layer, a, b, out, &p)) return ERR_LOWP_PARAM;
  const uint8_t* data[2];
  uint8_t* dst = nullptr;
  if (!lowp_fetch_inputs(zest_log_source, layer, inputs, layout, data, out, &dst)) return ERR_LOWP_PARAM;
  const int count = out->count();
  for (int j = 0; j < count; ++j) dst[j] = lowp_eval_product(p, data[0][j], data[1][j]);
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_emul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  int ret = 0;
  // When op_enter reports the call finished, its code in ret is returned without any work.
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  // emul reads inputs[0] and inputs[1] without a count check of its own, so any count but two is
  // refused here.
  if (inputs.size() != 2) {
    ZLOG(ZEST_LOG_ERROR, "input size %d, ErrorCode = 0x%x", static_cast<int>(inputs.size()),
         static_cast<unsigned>(ERR_LOWP_PARAM));
    return ERR_LOWP_PARAM;
  }
  return emul(name, inputs, output, LAYOUT_NCHW);
}

// The same as lowp_ops_emul, but with the interleaved NHWC layout.
int lowp_ops_emul_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                       _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  if (inputs.size() != 2) {
    ZLOG(ZEST_LOG_ERROR, "input size %d, ErrorCode = 0x%x", static_cast<int>(inputs.size()),
         static_cast<unsigned>(ERR_LOWP_PARAM));
    return ERR_LOWP_PARAM;
  }
  return emul(name, inputs, output, LAYOUT_NHWC);
}
