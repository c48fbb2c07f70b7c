/*
 * Computes a uint8 depthwise convolution one output pixel at a time. A thread-local int32 buffer
 * with one entry per output channel is seeded with the bias, gathers every filter tap that lands
 * inside the input image, and is then requantised into that pixel. A depth multiplier of 1 takes
 * the NEON path of accumulate_taps; any other multiplier takes a scalar loop that spreads each
 * input channel over its outputs. Every check runs before the buffer is claimed, so a refused call
 * writes nothing.
 */
#include "lowp_dw.h"

#include <algorithm>
#include <cstdlib>

#include "gemmlowp_config.h"
#include "zest_neon.h"

namespace lowp_dw {

namespace {

// A grow-only int32 buffer: get never shrinks it, and growing it does not keep the old contents,
// which the convolution reseeds from the bias for each pixel.
struct accumulators {
  int32_t* data = nullptr;
  int size = 0;
  ~accumulators() { std::free(data); }
  int32_t* get(int count) {
    if (count <= size) return data;
    auto* grown = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(count)));
    // A failed allocation keeps the previous buffer and size and returns NULL.
    if (!grown) return nullptr;
    std::free(data);
    data = grown;
    size = count;
    return data;
  }
};

// Each thread has its own buffer, reused across calls and freed when the thread ends.
thread_local accumulators t_acc;

// Sums of many taps wrap in 32 bits rather than overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
  // The sum is formed in uint32, where overflow is defined, then cast back.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Dense means every size is at least 1 and the strides match DenseDims; e.g. sizes {8, 4, 2, 1}
// need strides {1, 8, 32, 64}.
bool dense(const Dims4& d) {
  const Dims4 e = DenseDims(d.sizes[0], d.sizes[1], d.sizes[2], d.sizes[3]);
  for (int i = 0; i < 4; ++i) {
    if (d.sizes[i] < 1 || d.strides[i] != e.strides[i]) return false;
  }
  return true;
}

// acc[c] += (in[c] + input_offset) * (f[c] + filter_offset), eight channels
// at a time: both factors fit int16 (offsets are negated zero points).
void accumulate_taps(int32_t* acc, const uint8_t* in, const uint8_t* f, int depth, int32_t input_offset,
                     int32_t filter_offset) {
  int c = 0;
  const int16x8_t in_off = vdupq_n_s16(static_cast<int16_t>(input_offset));
  const int16x8_t f_off = vdupq_n_s16(static_cast<int16_t>(filter_offset));
  for (; c + 8 <= depth; c += 8) {
    // Widening u8 to u16 and reinterpreting it as s16 keeps the value, which is at most 255.
    // Adding an offset in -255..255 keeps the factor in -255..510.
    const int16x8_t x = vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(in + c))), in_off);
    const int16x8_t w = vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(f + c))), f_off);
    // vmlal_s16 multiplies the four low, then the four high, int16 lanes into int32 and adds them
    // to the stored sums.
    vst1q_s32(acc + c, vmlal_s16(vld1q_s32(acc + c), vget_low_s16(x), vget_low_s16(w)));
    vst1q_s32(acc + c + 4, vmlal_s16(vld1q_s32(acc + c + 4), vget_high_s16(x), vget_high_s16(w)));
  }
  // Channels past the last multiple of eight, e.g. 16..19 of depth 20, take the scalar form.
  for (; c < depth; ++c) acc[c] = wrap_add(acc[c], (in[c] + input_offset) * (f[c] + filter_offset));
}

}  // namespace

Dims4 DenseDims(int depth, int width, int height, int batch) {
  return Dims4{{depth, width, height, batch}, {1, depth, depth * width, depth * width * height}};
}

bool DepthwiseConvU8(const uint8_t* input_data, const Dims4& input_dims, int32_t input_offset,
                     const uint8_t* filter_data, const Dims4& filter_dims, int32_t filter_offset,
                     const int32_t* bias_data, const Dims4& bias_dims, int stride_width, int stride_height,
                     int dilation_width_factor, int dilation_height_factor, int pad_width, int pad_height,
                     int depth_multiplier, int32_t output_offset, int32_t output_multiplier, int output_shift,
                     int32_t output_activation_min, int32_t output_activation_max, uint8_t* output_data,
                     const Dims4& output_dims) {
  const int in_depth = input_dims.sizes[0], in_w = input_dims.sizes[1], in_h = input_dims.sizes[2];
  const int batches = input_dims.sizes[3];
  const int out_depth = output_dims.sizes[0], out_w = output_dims.sizes[1], out_h = output_dims.sizes[2];
  const int filter_w = filter_dims.sizes[1], filter_h = filter_dims.sizes[2];
  if (!input_data || !filter_data || !bias_data || !output_data) return false;
  if (!dense(input_dims) || !dense(filter_dims) || !dense(output_dims) || !dense(bias_dims)) return false;
  // The product is taken in 64 bits so that a huge depth cannot wrap into a match.
  if (depth_multiplier < 1 || static_cast<int64_t>(in_depth) * depth_multiplier != out_depth) return false;
  if (filter_dims.sizes[0] != out_depth || filter_dims.sizes[3] != 1) return false;
  if (bias_dims.sizes[0] != out_depth) return false;
  if (output_dims.sizes[3] != batches) return false;
  if (stride_width < 1 || stride_height < 1 || dilation_width_factor < 1 || dilation_height_factor < 1 ||
      pad_width < 0 || pad_height < 0 || output_shift < 0 || output_shift > 31 || input_offset < -255 ||
      input_offset > 255 || filter_offset < -255 || filter_offset > 255 || output_activation_min < 0 ||
      output_activation_max > 255 || output_activation_min > output_activation_max) {
    return false;
  }
  // Claimed only after every check passes; its contents are undefined until the bias copy below.
  int32_t* acc = t_acc.get(out_depth);
  if (!acc) return false;

  const int64_t in_row = static_cast<int64_t>(in_w) * in_depth;
  const int64_t in_image = in_row * in_h;
  for (int b = 0; b < batches; ++b) {
    const uint8_t* image = input_data + b * in_image;
    for (int oy = 0; oy < out_h; ++oy) {
      // For example, with stride 2 and pad 1, oy 0 starts at row -1, so its first tap row is
      // skipped and adds nothing to the sum.
      const int64_t y0 = static_cast<int64_t>(oy) * stride_height - pad_height;
      for (int ox = 0; ox < out_w; ++ox) {
        const int64_t x0 = static_cast<int64_t>(ox) * stride_width - pad_width;
        std::copy(bias_data, bias_data + out_depth, acc);
        for (int fy = 0; fy < filter_h; ++fy) {
          const int64_t iy = y0 + static_cast<int64_t>(dilation_height_factor) * fy;
          if (iy < 0 || iy >= in_h) continue;
          for (int fx = 0; fx < filter_w; ++fx) {
            const int64_t ix = x0 + static_cast<int64_t>(dilation_width_factor) * fx;
            if (ix < 0 || ix >= in_w) continue;
            const uint8_t* in = image + iy * in_row + ix * in_depth;
            const uint8_t* f = filter_data + (static_cast<int64_t>(fy) * filter_w + fx) * out_depth;
            if (depth_multiplier == 1) {
              accumulate_taps(acc, in, f, out_depth, input_offset, filter_offset);
            } else {
              // Output channel oc = ic * dm + m. For example, dm 2 and in_depth 3 give out_depth
              // 6, and ic 1 feeds acc[2] and acc[3].
              for (int ic = 0; ic < in_depth; ++ic) {
                const int32_t x = in[ic] + input_offset;
                int32_t* a = acc + static_cast<int64_t>(ic) * depth_multiplier;
                const uint8_t* fm = f + static_cast<int64_t>(ic) * depth_multiplier;
                for (int m = 0; m < depth_multiplier; ++m) a[m] = wrap_add(a[m], x * (fm[m] + filter_offset));
              }
            }
          }
        }
        uint8_t* out = output_data + ((static_cast<int64_t>(b) * out_h + oy) * out_w + ox) * out_depth;
        for (int c = 0; c < out_depth; ++c) {
          // A saturating high multiply, then a rounding right shift by output_shift (0..31),
          // before the zero point is added and the activation clamp applied.
          int32_t v = gemmlowp::RoundingDivideByPOT(
              gemmlowp::SaturatingRoundingDoublingHighMul(acc[c], output_multiplier), output_shift);
          v += output_offset;
          v = std::max(v, output_activation_min);
          v = std::min(v, output_activation_max);
          out[c] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  return true;
}

}  // namespace lowp_dw
