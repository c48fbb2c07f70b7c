// Depthwise convolutions (group = input channels, channel multiplier 1): a
// general kernel on the calling thread and 3x3 stride 1 and 2 kernels whose
// output rows are split over the QOPT pool. The 3x3 kernels and the general
// kernel's channel groups round ties toward +infinity; the general kernel's
// last channels (below a multiple of 8) round them away from zero.
#include <algorithm>
#include <climits>

#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "qvec.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_depthwise_conv");

// Direct kernel for one NHWC image. For each output pixel, the accumulators start at the bias (or
// 0) and add (x - in_zp) * w over the taps inside the image, so padded taps add nothing. The sums
// are kept in uint32 so that wrapping is defined, and are read back as int32 for requantisation.
void qopt_depthwise_common_image(const uint8_t* in, int32_t in_zp, const int16_t* W, const int32_t* bias,
                                 const conv_geometry& g, const qopt_requant& rq, uint32_t* acc,
                                 uint8_t* out) {
  const int C = g.in_c;
  // Channels handled by the 8-lane block requantiser. With C = 12, channels 0-7 go through the
  // block and 8-11 one by one.
  const int C8 = C / 8 * 8;
  for (int oy = 0; oy < g.out_h; ++oy) {
    const int iy0 = oy * g.stride_h - g.pad_top;
    for (int ox = 0; ox < g.out_w; ++ox) {
      const int ix0 = ox * g.stride_w - g.pad_left;
      for (int c = 0; c < C; ++c) acc[c] = bias ? static_cast<uint32_t>(bias[c]) : 0u;
      for (int ky = 0; ky < g.kernel_h; ++ky) {
        const int iy = iy0 + ky * g.dilation_h;
        if (iy < 0 || iy >= g.in_h) continue;
        for (int kx = 0; kx < g.kernel_w; ++kx) {
          const int ix = ix0 + kx * g.dilation_w;
          if (ix < 0 || ix >= g.in_w) continue;
          const uint8_t* x = in + (static_cast<std::size_t>(iy) * g.in_w + ix) * C;
          const int16_t* w = W + static_cast<std::size_t>(ky * g.kernel_w + kx) * C;
          for (int c = 0; c < C; ++c) acc[c] += static_cast<uint32_t>((x[c] - in_zp) * w[c]);
        }
      }
      uint8_t* o = out + (static_cast<std::size_t>(oy) * g.out_w + ox) * C;
      qopt_requant_block_up(reinterpret_cast<const int32_t*>(acc), o, C8, rq);
      // The channels left over after the blocks of 8 round ties away from zero.
      for (int c = C8; c < C; ++c) o[c] = qopt_requant_away(static_cast<int32_t>(acc[c]), rq);
    }
  }
}

// Weights minus their zero point as floats, in the weights' own order: tap (ky * kernel_w + kx)
// times C, plus channel.
void qopt_depthwise_weights_f32(const uint8_t* weights, int32_t zero_point, const conv_geometry& g,
                                float* W) {
  const std::size_t n = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.in_c;
  for (std::size_t i = 0; i < n; ++i) W[i] = static_cast<float>(weights[i] - zero_point);
}

// Three padded input rows plus out_w * in_c int32 accumulators, which share the float slots.
// Padded width 18, out_w 16 and C = 8 give (54 + 16) * 8 = 560 floats.
std::size_t qopt_depthwise_3x3_task_floats(const conv_geometry& g) {
  return (3 * static_cast<std::size_t>(g.padded_w()) + g.out_w) * g.in_c;
}

// Computes output rows [row_begin, row_end) of one image. Input rows sit in a ring of three float
// rows chosen by iy mod 3, each holding (x - in_zp) with zeros at the pads. Sliding down one
// output row converts one new row at stride 1 and two at stride 2.
void qopt_depthwise_3x3_rows(const uint8_t* in, int32_t in_zp, const float* W, const int32_t* bias,
                             const conv_geometry& g, const qopt_requant& rq, float* scratch, int row_begin,
                             int row_end, uint8_t* out) {
  const int C = g.in_c;
  const std::size_t row_floats = static_cast<std::size_t>(g.padded_w()) * C;
  float* rows[3] = {scratch, scratch + row_floats, scratch + 2 * row_floats};
  int32_t* acc = reinterpret_cast<int32_t*>(scratch + 3 * row_floats);
  // Which input row each window row holds; each row is converted once per
  // task while the window slides.
  int held[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  const float z = static_cast<float>(in_zp);
  const int left = g.pad_left * C;
  const int run = g.in_w * C;
  for (int oy = row_begin; oy < row_end; ++oy) {
    const float* win[3];
    for (int ky = 0; ky < 3; ++ky) {
      const int iy = oy * g.stride_h - g.pad_top + ky;
      // Keeps slot indexes of top-pad rows in 0..2: iy = -1 goes to slot 2.
      const int slot = ((iy % 3) + 3) % 3;
      float* r = rows[slot];
      if (held[slot] != iy) {
        held[slot] = iy;
        // A row above or below the image is all zeros, which is what a row of in_zp gives after
        // the subtraction.
        if (iy < 0 || iy >= g.in_h) {
          std::fill(r, r + row_floats, 0.0f);
        } else {
          const uint8_t* src = in + static_cast<std::size_t>(iy) * run;
          std::fill(r, r + left, 0.0f);
          for (int i = 0; i < run; ++i) r[left + i] = static_cast<float>(src[i]) - z;
          std::fill(r + left + run, r + row_floats, 0.0f);
        }
      }
      win[ky] = r;
    }
    const std::size_t px_step = static_cast<std::size_t>(g.stride_w) * C;
    // A channel group's nine weights and bias stay in registers along the row.
    for (int c = 0; c < C; c += 8) {
      qv8f w[9];
      for (int t = 0; t < 9; ++t) w[t] = qv8f_load(W + t * C + c);
      const qv8u b = qv8u_load(bias + c);
      const float* r0 = win[0] + c;
      const float* r1 = win[1] + c;
      const float* r2 = win[2] + c;
      for (int ox = 0; ox < g.out_w; ++ox) {
        // Offset of the window's left column for output ox. The row pointers already include the
        // left pad.
        const std::size_t at = ox * px_step;
        // Nine products below 2^16 each: the float sum is exact.
        qv8f f = qv8f_load(r0 + at) * w[0];
        f += qv8f_load(r0 + at + C) * w[1];
        f += qv8f_load(r0 + at + 2 * C) * w[2];
        f += qv8f_load(r1 + at) * w[3];
        f += qv8f_load(r1 + at + C) * w[4];
        f += qv8f_load(r1 + at + 2 * C) * w[5];
        f += qv8f_load(r2 + at) * w[6];
        f += qv8f_load(r2 + at + C) * w[7];
        f += qv8f_load(r2 + at + 2 * C) * w[8];
        // Truncates the exact sum to integers, adds the bias and stores it as the int32
        // accumulator of this pixel and group.
        qv8u_store(acc + ox * C + c, qv8u_from_f(f) + b);
      }
    }
    // Requantises the whole output row at once, rounding ties toward +infinity.
    qopt_requant_block_up(acc, out + static_cast<std::size_t>(oy) * g.out_w * C, g.out_w * C, rq);
  }
}

namespace {

// One row range of one image. It holds pointers only, and its scratch is its own slice, so tasks
// share no window rows.
class qopt_depthwise_3x3_task : public qopt_task {
 public:
  qopt_depthwise_3x3_task(const qopt_conv_call* call, const float* W, float* scratch, const uint8_t* in,
                          uint8_t* out, int row_begin, int row_end)
      : call_(call), W_(W), scratch_(scratch), in_(in), out_(out), row_begin_(row_begin), row_end_(row_end) {}
  void Run() override {
    qopt_depthwise_3x3_rows(in_, call_->in_zp, W_, call_->bias, call_->g, call_->rq, scratch_, row_begin_,
                            row_end_, out_);
  }

 private:
  const qopt_conv_call* call_;
  const float* W_;
  float* scratch_;
  const uint8_t* in_;
  uint8_t* out_;
  int row_begin_, row_end_;
};

// The task classes of the two strides.
using qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_task = qopt_depthwise_3x3_task;
using qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task = qopt_depthwise_3x3_task;

// Shared body of both 3x3 kernels. The scratch holds the float weights first when no cached form
// exists, then one window area per task. Each image gets a batch of tasks over contiguous output
// row ranges.
template <class Task>
int launch_3x3(const char* name, const char* variant, _workspace_* ws, _vtensor_* input, _vtensor_* output,
               _vtensor_* weight, _vtensor_* bias, const opp_conv* param, int stride, int too_few_rows) {
  int ret;
  if (qopt_conv_enter(zest_log_source, name, ws, &ret)) return ret;
  qopt_conv_call call;
  ret = qopt_conv_prepare(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  const conv_geometry& g = call.g;
  if (!call.depthwise || !call.bias || g.in_c % 8 != 0 || g.kernel_h != 3 || g.kernel_w != 3 ||
      g.stride_h != stride || g.stride_w != stride || qopt_dilated(g)) {
    return qopt_conv_refuse(zest_log_source, name, variant, g);
  }
  // A depthwise multiply-accumulate costs about four of the dense kernels'.
  int parts = qopt_task_batch::parts(ws, int64_t{9} * g.out_h * g.out_w * g.in_c, QOPT_MAC_GRAIN / 4);
  // Each task gets more than too_few_rows rows: fewer tasks, down to one.
  if (g.out_h / parts <= too_few_rows) parts = std::max(1, g.out_h / (too_few_rows + 1));
  const std::size_t weight_floats = 9 * static_cast<std::size_t>(g.in_c);
  const std::size_t task_floats = qopt_depthwise_3x3_task_floats(g);
  // A cached float form of the weights is used as is; otherwise the weights are converted into the
  // head of the scratch.
  const float* cached = qopt_cached_weights(weight, qopt_depthwise_form(call));
  const std::size_t own_weights = cached ? 0 : weight_floats;
  // With C = 16, no cache and 4 parts of 560 floats, the request is (144 + 2240) * 4 = 9536 bytes.
  const std::size_t bytes = (own_weights + parts * task_floats) * sizeof(float);
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  float* windows = scratch.as<float>() + own_weights;
  if (!cached) qopt_depthwise_weights_f32(call.weight, call.w_zp, g, scratch.as<float>());
  const float* W = cached ? cached : scratch.as<float>();

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  // The same task window areas serve every image, one batch per image, built and run in turn.
  for (int b = 0; b < g.batch; ++b) {
    qopt_task_batch batch(ws);
    for (int i = 0; i < parts; ++i) {
      int r0, r1;
      qopt_split_range(i, parts, g.out_h, &r0, &r1);
      batch.add<Task>(&call, W, windows + i * task_floats, call.in + b * in_image, call.out + b * out_image,
                      r0, r1);
    }
    batch.run();
  }
  // The output's next quantisation is applied once, after all images.
  output->apply_next_quant();
  return 0;
}

}  // namespace

// Checks the layer, then runs the kernel that qopt_depthwise_pick chooses for its geometry and
// bias.
int qopt_ops_depthwiseconv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  if (qopt_conv_enter(zest_log_source, name, ws, &ret)) return ret;
  qopt_conv_call call;
  ret = qopt_conv_check(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  return qopt_depthwise_pick(call, bias != nullptr)(name, ws, input, output, weight, bias, param);
}

// The 3x3 kernels need a depthwise layer, a bias, a multiple of 8 channels, no dilation and equal
// strides of 1 or 2. Everything else goes to the general kernel.
qopt_conv_fn qopt_depthwise_pick(const qopt_conv_call& call, bool has_bias) {
  const conv_geometry& g = call.g;
  // Dilated layers too go to the general kernel, which honours dilation.
  if (!call.depthwise || g.in_c % 8 != 0 || g.kernel_h != 3 || g.kernel_w != 3 || qopt_dilated(g) ||
      !has_bias) {
    return qopt_ops_depthwiseconv_nhwc_common;
  }
  if (g.stride_w == 1 && g.stride_h == 1) return qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8;
  if (g.stride_w == 2 && g.stride_h == 2) return qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8;
  return qopt_ops_depthwiseconv_nhwc_common;
}

int qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8(const char* name, _workspace_* ws, _vtensor_* input,
                                            _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                            const opp_conv* param) {
  // Stride 1 gives each task at least 4 rows, and stride 2 at least 8.
  return launch_3x3<qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_task>(name, __func__, ws, input, output, weight,
                                                                  bias, param, 1, 3);
}

int qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8(const char* name, _workspace_* ws, _vtensor_* input,
                                            _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                            const opp_conv* param) {
  return launch_3x3<qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task>(name, __func__, ws, input, output, weight,
                                                                  bias, param, 2, 7);
}

// General depthwise kernel on the calling thread for any kernel size, stride and dilation. The
// scratch holds the int16 weights, then the accumulators at an offset rounded up to 16 bytes, and
// the extra 16 bytes cover that rounding.
int qopt_ops_depthwiseconv_nhwc_common(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  if (qopt_conv_enter(zest_log_source, name, ws, &ret)) return ret;
  qopt_conv_call call;
  ret = qopt_conv_prepare(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  const conv_geometry& g = call.g;
  if (!call.depthwise) return qopt_conv_refuse(zest_log_source, name, __func__, g);
  const std::size_t taps = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.in_c;
  const std::size_t bytes = taps * sizeof(int16_t) + static_cast<std::size_t>(g.in_c) * sizeof(uint32_t) + 16;
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  int16_t* W = scratch.as<int16_t>();
  // A byte minus a zero point lies in -255..255, which int16 holds.
  for (std::size_t i = 0; i < taps; ++i) W[i] = static_cast<int16_t>(call.weight[i] - call.w_zp);
  uint32_t* acc =
      reinterpret_cast<uint32_t*>(scratch.as<unsigned char>() + (taps * sizeof(int16_t) + 15) / 16 * 16);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  // Images are computed one after another, with the weights and accumulators reused for each.
  for (int b = 0; b < g.batch; ++b) {
    qopt_depthwise_common_image(call.in + b * in_image, call.in_zp, W, call.bias, g, call.rq, acc,
                                call.out + b * out_image);
  }
  output->apply_next_quant();
  return 0;
}
