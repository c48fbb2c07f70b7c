// The two gemmlowp products of this backend on uint8 matrices: the
// convolution pipeline (bias, fixed-point requantisation to the output zero
// point, clamp 0..255) and the legacy scale pipeline (inner product,
// deconvolution). Offsets are the negated zero points of the operands.
#pragma once

#include <cstdint>
#include <tuple>

#include "gemmlowp_config.h"

// The requantisation of the convolution pipeline: z_out + the rounding shift
// of the rounding doubling high product of acc and mult.
struct lowp_fixed_point {
  int32_t mult;
  int32_t shift;  // 0..31
  int32_t z_out;
};

// The legacy stage: ((acc + offset) * mult + rounding) >> shift, saturated.
struct lowp_legacy_scale {
  int32_t offset;
  int32_t mult;
  int32_t shift;
};

template <gemmlowp::MapOrder Order>
using lowp_const_map = gemmlowp::MatrixMap<const uint8_t, Order>;
template <gemmlowp::MapOrder Order>
using lowp_map = gemmlowp::MatrixMap<uint8_t, Order>;

// result = requant(bias[row] + (lhs - z_lhs) * (rhs - z_rhs)); lhs rows x depth,
// rhs depth x cols, bias one int32 per row. `lhs_nonzero` selects the kernel
// for left operands in 1..255.
template <gemmlowp::MapOrder L, gemmlowp::MapOrder R, gemmlowp::MapOrder O>
void lowp_gemm_conv(gemmlowp::GemmContext* ctx, bool lhs_nonzero, const lowp_const_map<L>& lhs,
                    const lowp_const_map<R>& rhs, lowp_map<O>* result, int32_t z_lhs, int32_t z_rhs,
                    const int32_t* bias, const lowp_fixed_point& q) {
  using gemmlowp::VectorShape;
  const gemmlowp::VectorDup<const int32_t, VectorShape::Col> lhs_offset(-z_lhs, lhs.rows());
  const gemmlowp::VectorDup<const int32_t, VectorShape::Row> rhs_offset(-z_rhs, rhs.cols());
  gemmlowp::OutputStageBiasAddition<gemmlowp::VectorMap<const int32_t, VectorShape::Col>> bias_stage;
  bias_stage.bias_vector = gemmlowp::VectorMap<const int32_t, VectorShape::Col>(bias, lhs.rows());
  gemmlowp::OutputStageQuantizeDownInt32ByFixedPoint requant;
  requant.result_fixedpoint_multiplier = q.mult;
  requant.result_shift = q.shift;
  requant.result_offset_after_shift = q.z_out;
  gemmlowp::OutputStageClamp clamp;
  clamp.min = 0;
  clamp.max = 255;
  const auto pipeline =
      std::make_tuple(bias_stage, requant, clamp, gemmlowp::OutputStageSaturatingCastToUint8());
  if (lhs_nonzero) {
    gemmlowp::DispatchGemmShape<uint8_t, uint8_t, gemmlowp::L8R8WithLhsNonzeroBitDepthParams>(
        ctx, lhs, rhs, result, lhs_offset, rhs_offset, pipeline);
  } else {
    gemmlowp::DispatchGemmShape<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
        ctx, lhs, rhs, result, lhs_offset, rhs_offset, pipeline);
  }
}

template <gemmlowp::MapOrder L, gemmlowp::MapOrder R, gemmlowp::MapOrder O>
void lowp_gemm_legacy(gemmlowp::GemmContext* ctx, const lowp_const_map<L>& lhs, const lowp_const_map<R>& rhs,
                      lowp_map<O>* result, int32_t z_lhs, int32_t z_rhs, const lowp_legacy_scale& q) {
  using gemmlowp::VectorShape;
  const gemmlowp::VectorDup<const int32_t, VectorShape::Col> lhs_offset(-z_lhs, lhs.rows());
  const gemmlowp::VectorDup<const int32_t, VectorShape::Row> rhs_offset(-z_rhs, rhs.cols());
  gemmlowp::OutputStageQuantizeDownInt32ToUint8Scale scale;
  scale.result_offset = q.offset;
  scale.result_mult_int = q.mult;
  scale.result_shift = q.shift;
  const auto pipeline = std::make_tuple(scale, gemmlowp::OutputStageSaturatingCastToUint8());
  gemmlowp::DispatchGemmShape<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
      ctx, lhs, rhs, result, lhs_offset, rhs_offset, pipeline);
}
