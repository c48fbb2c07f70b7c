// Depthwise convolutions (group = input channels, channel multiplier 1): a
// general kernel on the calling thread and 3x3 stride 1 and 2 kernels whose
// output rows are split over the QOPT pool. The 3x3 kernels and the general
// kernel's channel groups round ties toward +infinity; the general kernel's
// last channels (below a multiple of 8) round them away from zero.
#include <algorithm>

#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_depthwise_conv");

namespace {

// Runs qopt_depthwise_3x3_rows over output rows [row_begin, row_end) of one image, writing into
// its own row window; call, W, window, in and out are borrowed and must stay valid until Run has
// returned.
class qopt_depthwise_3x3_task : public cpu_task {
 public:
  qopt_depthwise_3x3_task(const qopt_conv_call* call, const int16_t* W, int16_t* window, const uint8_t* in,
                          uint8_t* out, int row_begin, int row_end)
      : call_(call), W_(W), window_(window), in_(in), out_(out), row_begin_(row_begin), row_end_(row_end) {}
  void Run() override {
    qopt_depthwise_3x3_rows(in_, call_->in_zp, W_, call_->bias, call_->g, call_->rq, window_, row_begin_,
                            row_end_, out_);
  }

 private:
  const qopt_conv_call* call_;
  const int16_t* W_;
  int16_t* window_;
  const uint8_t* in_;
  uint8_t* out_;
  int row_begin_, row_end_;
};

// The task classes of the two strides.
using qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_task = qopt_depthwise_3x3_task;
using qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task = qopt_depthwise_3x3_task;

// Checks the layer against the 3x3 kernel's conditions, splits the output rows into parts and, for
// each image of the batch, runs one task per part through a qopt_task_batch. The scratch holds the
// widened weights (only when no cached copy exists) followed by one window per part.
template <class Task>
int launch_3x3(const char* name, const char* variant, _workspace_* ws, _vtensor_* input, _vtensor_* output,
               _vtensor_* weight, _vtensor_* bias, const opp_conv* param, int stride, int too_few_rows) {
  int ret;
  qopt_conv_call call;
  if (qopt_conv_begin(zest_log_source, name, ws, input, output, weight, bias, param, true, &call, &ret))
    return ret;
  const conv_geometry& g = call.g;
  // The same conditions as qopt_depthwise_pick uses, plus the stride this instantiation was built
  // for; anything else is refused rather than computed wrongly.
  if (!call.depthwise || !call.bias || g.in_c % 8 != 0 || g.kernel_h != 3 || g.kernel_w != 3 ||
      g.stride_h != stride || g.stride_w != stride || qopt_dilated(g)) {
    return qopt_conv_refuse(zest_log_source, name, variant, g);
  }
  // A depthwise multiply-accumulate costs about four of the dense kernels'.
  int parts = qopt_task_batch::parts(ws, int64_t{9} * g.out_h * g.out_w * g.in_c, QOPT_MAC_GRAIN / 4);
  // Each task gets more than too_few_rows rows: fewer tasks, down to one.
  if (g.out_h / parts <= too_few_rows) parts = std::max(1, g.out_h / (too_few_rows + 1));
  // The weights minus their zero point, as the set-up pass kept them or
  // widened here, then one row window per task.
  const int16_t* kept = qopt_cached_weights_s16(weight, qopt_depthwise_form(call));
  // Nine taps per channel; zero when the cached weights are used, so the scratch then holds
  // windows only.
  const std::size_t weight_values = kept ? 0 : 9 * static_cast<std::size_t>(g.in_c);
  const std::size_t window_values = qopt_depthwise_3x3_window_values(g);
  const std::size_t bytes = (weight_values + parts * window_values) * sizeof(int16_t);
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  int16_t* windows = scratch.as<int16_t>();
  const int16_t* W = kept;
  // The widened weights take the front of the scratch and the windows start right after them,
  // which is why windows is advanced by weight_values.
  if (!kept) {
    int16_t* widened = windows;
    qopt_depthwise_weights_s16(call.weight, call.w_zp, weight_values, widened);
    W = widened;
    windows += weight_values;
  }

  // NHWC image sizes in values, used to step call.in and call.out from one batch image to the
  // next.
  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  for (int b = 0; b < g.batch; ++b) {
    qopt_task_batch batch(ws);
    // Each task gets a disjoint row range from cpu_split_range and a window of its own at i *
    // window_values, so tasks share only read-only data; the same windows serve every image.
    for (int i = 0; i < parts; ++i) {
      int r0, r1;
      cpu_split_range(i, parts, g.out_h, &r0, &r1);
      batch.add<Task>(&call, W, windows + i * window_values, call.in + b * in_image, call.out + b * out_image,
                      r0, r1);
    }
    batch.run();
  }
  output->apply_next_quant();
  return 0;
}

}  // namespace

// Resolves the call, then hands the original arguments to the kernel qopt_depthwise_pick chooses;
// that kernel runs qopt_conv_begin again itself.
int qopt_ops_depthwiseconv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  qopt_conv_call call;
  if (qopt_conv_begin(zest_log_source, name, ws, input, output, weight, bias, param, false, &call, &ret))
    return ret;
  return qopt_depthwise_pick(call, bias != nullptr)(name, ws, input, output, weight, bias, param);
}

// Only depthwise 3x3 undilated layers with a bias, in_c a multiple of 8 and equal strides of 1 or
// 2 get a 3x3 kernel; for example 3x3 with strides (1, 2) falls through to the general kernel.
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
  // Stride 1 gives each task at least 4 output rows, stride 2 at least 8.
  return launch_3x3<qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_task>(name, __func__, ws, input, output, weight,
                                                                  bias, param, 1, 3);
}

int qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8(const char* name, _workspace_* ws, _vtensor_* input,
                                            _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                            const opp_conv* param) {
  return launch_3x3<qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task>(name, __func__, ws, input, output, weight,
                                                                  bias, param, 2, 7);
}

// Widens all kernel_h * kernel_w * in_c weights into scratch on every call, with no cached copy,
// and processes the batch one image at a time on the calling thread; the only refusal is a layer
// that is not depthwise.
int qopt_ops_depthwiseconv_nhwc_common(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  qopt_conv_call call;
  if (qopt_conv_begin(zest_log_source, name, ws, input, output, weight, bias, param, true, &call, &ret))
    return ret;
  const conv_geometry& g = call.g;
  if (!call.depthwise) return qopt_conv_refuse(zest_log_source, name, __func__, g);
  const std::size_t taps = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.in_c;
  const std::size_t bytes = taps * sizeof(int16_t);
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  int16_t* W = scratch.as<int16_t>();
  qopt_depthwise_weights_s16(call.weight, call.w_zp, taps, W);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  for (int b = 0; b < g.batch; ++b) {
    qopt_depthwise_common_image(call.in + b * in_image, call.in_zp, W, call.bias, g, call.rq,
                                call.out + b * out_image);
  }
  output->apply_next_quant();
  return 0;
}
