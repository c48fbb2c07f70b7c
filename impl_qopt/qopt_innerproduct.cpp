// Fully connected layer on gemmlowp: the input's images as rows times the
// weights (depth x outputs), through the GEMM context of the layer's thread
// group, with gemmlowp's quantise-down output stage; then a uint8 bias.
#include <gemmlowp/public/gemmlowp.h>

#include <climits>
#include <cmath>
#include <tuple>

#include "bias_add.h"
#include "lowp_shared.h"
#include "op_entry.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// Runs a fully connected layer through gemmlowp. It flattens each input image into one row of
// depth c·h·w, maps the weights as depth × outputs and the output as images × outputs, all
// row-major, and multiplies them. The combined multiplier weight_scale·input_scale/output_scale is
// first turned by qopt_innerproduct_stage into the offset, multiplier and shift of gemmlowp's
// quantise-down stage. The GEMM runs on the layer's thread-group context, then the bias is added
// in place and the pending quantisation is applied.
ZEST_LOG_SOURCE("impl_qopt/qopt_innerproduct");

namespace {

// trunc(2^e * M), or -1 when that exceeds int32.
int32_t trunc_mult(float M, int e) {
  // !(v < 2^31) also rejects NaN, and non-positive values give 0. For example, M = 0.001 at e = 12
  // gives v = 4.096 and a multiplier of 4.
  const float v = std::ldexp(1.0f, e) * M;
  if (!(v < 2147483648.0f)) return -1;
  return v > 0.0f ? static_cast<int32_t>(v) : 0;
}

// 8 * m * q in 32-bit two's complement, q = ((z + 255) * 2^e) / m.
int32_t probe(int e, int32_t m, int64_t z) {
  // For example, e = 12, m = 4 and z = 128 give q = (383·2^12)/4 = 392192, and 8·4·392192 =
  // 12550144, which is still non-negative.
  const int64_t q = ((z + 255) << e) / m;
  return static_cast<int32_t>(static_cast<uint32_t>(8u * static_cast<uint32_t>(m)) *
                              static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

}  // namespace

qopt_ip_stage qopt_innerproduct_stage(float M, int32_t z_out) {
  // The shift starts at 12 and grows, up to 26, until the truncated multiplier is non-zero.
  int e = 12;
  int32_t m = trunc_mult(M, e);
  while (m == 0 && e < 26) m = trunc_mult(M, ++e);
  // M is too small to give a non-zero multiplier even at 2^26.
  if (m == 0) return {0, 0, 0};
  const int64_t z = z_out & 0xFF;
  // The shift keeps growing, for more precision, while the wrapped probe stays non-negative, the
  // multiplier still fits in int32 and e stays at 25 or less.
  if (e <= 25) {
    while (m > 0 && probe(e, m, z) >= 0 && e <= 25) m = trunc_mult(M, ++e);
  }
  // A multiplier of −1 means 2^e·M passed int32 on the last step.
  if (m < 0) return {0, 0, 0, false};
  // The offset is in accumulator units, so that (acc + o)·m >> e adds about z. For example, z =
  // 128, e = 12 and m = 4 give o = 131072, and 131072·4 >> 12 = 128. The offset is clamped to
  // INT32_MAX.
  const int64_t o = (z << e) / m;
  return {static_cast<int32_t>(o > INT32_MAX ? INT32_MAX : o), m, e};
}

int qopt_ops_innerproduct_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               _vtensor_* weight, _vtensor_* bias) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  const char* layer = name ? name : "";
  if (!op_pair_usable(zest_log_source, name, input, output) || !weight || !op_has_shape(weight) ||
      output->n != input->n || output->h != 1 || output->w != 1) {
    ZLOG(ZEST_LOG_ERROR,
         "%s: input, weights and an output of one pixel per image are required, Errorcode = 0x%x", layer,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // Each image becomes one GEMM row, and its c·h·w codes are the depth.
  const int rows = input->n;
  const int depth = input->c * input->h * input->w;
  const int N = output->c;
  const float M = weight->scale * input->scale / output->next_scale;
  // The product is taken in 64 bits so a large depth·N cannot wrap before it is compared. M must
  // lie strictly between 0 and 2^20.
  if (static_cast<int64_t>(depth) * N != weight->count() || !(M > 0.0f && M < 1048576.0f)) {
    ZLOG(ZEST_LOG_ERROR, "%s: weights of %d values for %d x %d, multiplier %g, Errorcode = 0x%x", layer,
         weight->count(), depth, N, static_cast<double>(M), static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  const qopt_ip_stage stage = qopt_innerproduct_stage(M, output->next_zero_point);
  if (!stage.fits) {
    ZLOG(ZEST_LOG_ERROR, "%s: multiplier %g has no 32-bit output stage, Errorcode = 0x%x", layer,
         static_cast<double>(M), static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // The bias is added after the GEMM: a short one is refused before anything is written.
  if (bias && bias->count() < N) {
    ZLOG(ZEST_LOG_ERROR, "%s: bias of %d values for %d outputs, Errorcode = 0x%x", layer, bias->count(), N,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // The GEMM contexts hang off the runtime, so a workspace without a runtime is refused.
  if (!ws->runtime) return ERR_QOPT_PARAM;
  // A workspace registered without the gemmlowp backend gets its contexts now.
  if (ws->runtime->gemm_contexts.empty()) lowp_set_thread(ws);
  gemmlowp::GemmContext* context = lowp_group_context(ws, name, false);
  if (!context) return ERR_QOPT_PARAM;

  // Each fetch runs only if the previous one succeeded, and the output is taken for writing last,
  // after both inputs.
  const uint8_t* in = input->u8_data(LAYOUT_NHWC, false);
  const uint8_t* w = in ? weight->u8_data(LAYOUT_NHWC, false) : nullptr;
  uint8_t* out = w ? output->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!out) {
    ZLOG(ZEST_LOG_ERROR, "%s: no uint8 data, Errorcode = 0x%x", layer, static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  using gemmlowp::MapOrder;
  const gemmlowp::MatrixMap<const uint8_t, MapOrder::RowMajor> lhs(in, rows, depth, depth);
  // The weights are read depth-major with the outputs innermost, so weight (d, n) sits at d·N + n.
  const gemmlowp::MatrixMap<const uint8_t, MapOrder::RowMajor> rhs(w, depth, N, N);
  gemmlowp::MatrixMap<uint8_t, MapOrder::RowMajor> result(out, rows, N, N);
  // gemmlowp adds these offsets to the operand codes, so the negated zero points subtract them.
  const gemmlowp::VectorDup<const int32_t, gemmlowp::VectorShape::Col> lhs_offset(-input->zero_point, rows);
  const gemmlowp::VectorDup<const int32_t, gemmlowp::VectorShape::Row> rhs_offset(-weight->zero_point, N);
  gemmlowp::OutputStageQuantizeDownInt32ToUint8Scale down;
  down.result_offset = stage.offset;
  down.result_mult_int = stage.mult;
  down.result_shift = stage.shift;
  // After scaling down, results are clamped to 0..255.
  const auto pipeline = std::make_tuple(down, gemmlowp::OutputStageSaturatingCastToUint8());
  using depth_params =
      gemmlowp::BitDepthParams<gemmlowp::OperandRange<0, 255>, gemmlowp::OperandRange<0, 255>>;
  gemmlowp::DispatchGemmShape<uint8_t, uint8_t, depth_params>(context, lhs, rhs, &result, lhs_offset,
                                                              rhs_offset, pipeline);
  // The bias is added to the already requantised uint8 output, and a failure there returns before
  // the pending quantisation is applied.
  if (bias && add_u8_inplace(output, bias) != 0) return ERR_QOPT_PARAM;
  output->apply_next_quant();
  return 0;
}
