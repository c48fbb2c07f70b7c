// The two gemmlowp products of this backend on uint8 matrices: the
// convolution pipeline (bias, fixed-point requantisation to the output zero
// point, clamp 0..255) and the legacy scale pipeline (inner product,
// deconvolution). Offsets are the negated zero points of the operands.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>

#include "gemmlowp_config.h"
#include "zest_neon.h"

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

// The legacy stage as acc * mult + bias, shifted right and clamped to 0..255,
// with bias = offset * mult plus the rounding half. Formed in 64 bits: a
// 32-bit product wraps for accumulators far above the output range (e.g.
// multiplier 2^20 with any accumulator of 2048 or more).
inline int64_t lowp_legacy_bias(const lowp_legacy_scale& q) {
  return int64_t{q.offset} * q.mult + (q.shift > 0 ? int64_t{1} << (q.shift - 1) : 0);
}

inline int32_t lowp_legacy_value(int32_t acc, const lowp_legacy_scale& q) {
  const int64_t v = (int64_t{acc} * q.mult + lowp_legacy_bias(q)) >> q.shift;
  return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int32_t>(v));
}

// The stage on n accumulators in place: four lanes per step (one widening
// multiply-accumulate, shift and saturating narrow per half), scalar tail.
inline void lowp_legacy_lanes(int32_t* v, int n, const lowp_legacy_scale& q) {
  const int64x2_t bias = vdupq_n_s64(lowp_legacy_bias(q));
  const int64x2_t shift = vdupq_n_s64(-q.shift);
  const int32x2_t mult = vdup_n_s32(q.mult);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32x4_t x = vld1q_s32(v + i);
    const int64x2_t lo = vshlq_s64(vmlal_s32(bias, vget_low_s32(x), mult), shift);
    const int64x2_t hi = vshlq_s64(vmlal_s32(bias, vget_high_s32(x), mult), shift);
    const int32x4_t r = vcombine_s32(vqmovn_s64(lo), vqmovn_s64(hi));
    vst1q_s32(v + i, vminq_s32(vmaxq_s32(r, vdupq_n_s32(0)), vdupq_n_s32(255)));
  }
  for (; i < n; ++i) v[i] = lowp_legacy_value(v[i], q);
}

namespace gemmlowp {

// The legacy stage as a gemmlowp output stage on int32 register blocks of any
// register type: the lanes go through lowp_legacy_lanes.
template <int Size>
struct OutputStageEvalBufferImpl<lowp_legacy_scale, RegisterBuffer<std::int32_t, Size>> {
  using InputType = RegisterBuffer<std::int32_t, Size>;
  using OutputType = RegisterBuffer<std::int32_t, Size>;

  explicit OutputStageEvalBufferImpl(const lowp_legacy_scale& s) : stage(s) {}

  OutputType Eval(InputType input) const {
    static_assert(sizeof(input.reg) == Size * sizeof(std::int32_t), "lanes fill the registers");
    std::int32_t lanes[Size];
    std::memcpy(lanes, input.reg, sizeof(lanes));
    lowp_legacy_lanes(lanes, Size, stage);
    OutputType output;
    std::memcpy(output.reg, lanes, sizeof(lanes));
    return output;
  }

  const lowp_legacy_scale& stage;
};

}  // namespace gemmlowp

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
  const auto pipeline = std::make_tuple(q, gemmlowp::OutputStageSaturatingCastToUint8());
  gemmlowp::DispatchGemmShape<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
      ctx, lhs, rhs, result, lhs_offset, rhs_offset, pipeline);
}
