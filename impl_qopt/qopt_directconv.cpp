// Direct convolutions of 3-channel inputs (3x3 stride 1 into 3 channels, 3x3
// and 5x5 stride 2): output rows split over the QOPT pool, each task padding
// the band of input rows it reads itself. These launchers count the call once
// more, as the dispatcher does.
#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "qopt_pack.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_directconv");

namespace {

using rows_kernel = void (*)(const int16_t* band, const int16_t* packed, const int32_t* bias,
                             const conv_geometry& g, const qopt_requant& rq, int row_begin, int row_end,
                             uint8_t* out);

// A launchable variant: kernel and stride size each task's band of padded input rows, serves
// accepts or refuses a geometry, and rows computes a task's output rows from its band.
struct ch3_variant {
  int kernel, stride;
  bool (*serves)(const conv_geometry& g, bool has_bias);
  rows_kernel rows;
};

// Every variant needs a bias, exactly 3 input channels, and a square kernel and stride of the
// given sizes.
bool ch3(const conv_geometry& g, bool has_bias, int kernel, int stride) {
  return has_bias && g.in_c == 3 && g.kernel_h == kernel && g.kernel_w == kernel && g.stride_h == stride &&
         g.stride_w == stride;
}
// The stride-1 kernel writes 3 output channels for 8 pixels a step with no tail, so out_c must be
// 3 and out_w a multiple of 8.
bool s1_ch3_ch3(const conv_geometry& g, bool has_bias) {
  return ch3(g, has_bias, 3, 1) && g.out_c == 3 && g.out_w % 8 == 0;
}
// The stride-2 kernel takes output channels 4 at a time as lanes and 4 pixels a step, with no tail
// for either.
bool s2_3x3(const conv_geometry& g, bool has_bias) {
  return ch3(g, has_bias, 3, 2) && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}
bool s2_5x5(const conv_geometry& g, bool has_bias) {
  return ch3(g, has_bias, 5, 2) && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}

const ch3_variant kS1Ch3Ch3{3, 1, s1_ch3_ch3, qopt_directconv_3x3_s1x1_ch3_ch3_rows};
const ch3_variant kS2x3{3, 2, s2_3x3, qopt_directconv_3x3_s2x2_ch3_rows};
const ch3_variant kS2x5{5, 2, s2_5x5, qopt_directconv_5x5_s2x2_ch3_rows};

// Padded rows a task's output rows [r0, r1) read.
int band_rows(const ch3_variant& v, int r0, int r1) {
  // Example: rows [0, 4) at stride 2 with kernel 3 read (4 - 0 - 1) * 2 + 3 = 9 padded rows; an
  // empty share reads none.
  return r1 > r0 ? (r1 - r0 - 1) * v.stride + v.kernel : 0;
}

// One share of one image: pads its band on its own thread, then computes.
class qopt_direct_ch3_task : public cpu_task {
 public:
  qopt_direct_ch3_task(const ch3_variant* v, const qopt_conv_call* call, const int16_t* packed,
                       const uint8_t* in, int16_t* band, int row_begin, int row_end, uint8_t* out)
      : v_(v),
        call_(call),
        packed_(packed),
        in_(in),
        band_(band),
        row_begin_(row_begin),
        row_end_(row_end),
        out_(out) {}
  void Run() override {
    // An empty share pads nothing and runs no kernel.
    if (row_begin_ >= row_end_) return;
    // Output row row_begin starts reading at padded row row_begin * stride. The rows kernel
    // indexes the band from there.
    const int y0 = row_begin_ * v_->stride;
    qopt_ch3_band(in_, call_->in_zp, call_->g, y0, y0 + band_rows(*v_, row_begin_, row_end_), band_);
    v_->rows(band_, packed_, call_->bias, call_->g, call_->rq, row_begin_, row_end_, out_);
  }

 private:
  const ch3_variant* v_;
  const qopt_conv_call* call_;
  const int16_t* packed_;
  const uint8_t* in_;
  int16_t* band_;
  int row_begin_, row_end_;
  uint8_t* out_;
};

// The task classes of the three variants.
using qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3_task = qopt_direct_ch3_task;
using qopt_ops_directconv_nhwc_3x3_s2x2_ch3_task = qopt_direct_ch3_task;
using qopt_ops_directconv_nhwc_5x5_s2x2_ch3_task = qopt_direct_ch3_task;

// Rounds a byte count up to a multiple of 64, e.g. 100 to 128, so the bands start 64 bytes into
// the scratch past the packed weights.
std::size_t round64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

template <class Task>
int launch(const char* name, const char* variant, _workspace_* ws, _vtensor_* input, _vtensor_* output,
           _vtensor_* weight, _vtensor_* bias, const opp_conv* param, const ch3_variant& v) {
  int ret;
  qopt_conv_call call;
  // qopt_conv_begin returns true when the call must end here, with the code to return in ret.
  if (qopt_conv_begin(zest_log_source, name, ws, input, output, weight, bias, param, true, &call, &ret))
    return ret;
  const conv_geometry& g = call.g;
  if (call.depthwise || qopt_dilated(g) || !v.serves(g, bias != nullptr)) {
    return qopt_conv_refuse(zest_log_source, name, variant, g);
  }

  // The share count follows the convolution's total multiply-accumulate count.
  const int parts = qopt_task_batch::parts(
      ws, int64_t{g.out_h} * g.out_w * g.out_c * g.kernel_h * g.kernel_w * g.in_c, QOPT_MAC_GRAIN);
  int r0[qopt_task_batch::kMaxTasks], r1[qopt_task_batch::kMaxTasks];
  std::size_t band_values = 0;
  for (int i = 0; i < parts; ++i) {
    // Output rows are split once for every image. The summed band sizes give each share its own
    // band area.
    cpu_split_range(i, parts, g.out_h, &r0[i], &r1[i]);
    band_values += qopt_ch3_band_values(g, band_rows(v, r0[i], r1[i]));
  }
  // Stride 2 packs 12 values per tap for each block of 4 output channels, e.g. out_c 16 with 5x5
  // needs 4 * 12 * 25 = 1200 values.
  const std::size_t weight_values =
      v.stride == 1 ? QOPT_CH3_S1_WEIGHTS
                    : static_cast<std::size_t>((g.out_c + 3) / 4) * 12 * v.kernel * v.kernel;
  const std::size_t weight_bytes = round64(weight_values * sizeof(int16_t));
  const std::size_t bytes = weight_bytes + band_values * sizeof(int16_t);
  // One allocation holds the packed weights first, then all the bands.
  qopt_scratch scratch(ws, bytes);
  if (!scratch.ok()) return qopt_no_memory(zest_log_source, name, bytes);
  int16_t* packed = scratch.as<int16_t>();
  // Weights are packed once, before any task, and are only read by the tasks.
  if (v.stride == 1) {
    qopt_pack_weights_3x3_s1_ch3_ch3(call.weight, call.w_zp, packed);
  } else if (v.kernel == 3) {
    qopt_pack_weights_3x3_ch3_n4(call.weight, packed, static_cast<uint16_t>(call.w_zp), g.out_c);
  } else {
    qopt_pack_weights_5x5_ch3_n4(call.weight, packed, static_cast<uint16_t>(call.w_zp), g.out_c);
  }
  int16_t* bands = reinterpret_cast<int16_t*>(scratch.as<unsigned char>() + weight_bytes);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  // Each image gets its own batch, and the band pointer restarts at the first band, so each
  // image's shares use the same band areas.
  for (int b = 0; b < g.batch; ++b) {
    qopt_task_batch batch(ws);
    int16_t* band = bands;
    for (int i = 0; i < parts; ++i) {
      batch.add<Task>(&v, &call, packed, call.in + b * in_image, band, r0[i], r1[i],
                      call.out + b * out_image);
      band += qopt_ch3_band_values(g, band_rows(v, r0[i], r1[i]));
    }
    batch.run();
  }
  // Only after all images does the output take its pending quantisation.
  output->apply_next_quant();
  return 0;
}

}  // namespace

int qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                              _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                              const opp_conv* param) {
  // __func__ names the variant in the refusal log.
  return launch<qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3_task>(name, __func__, ws, input, output, weight,
                                                                bias, param, kS1Ch3Ch3);
}

int qopt_ops_directconv_nhwc_3x3_s2x2_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return launch<qopt_ops_directconv_nhwc_3x3_s2x2_ch3_task>(name, __func__, ws, input, output, weight, bias,
                                                            param, kS2x3);
}

int qopt_ops_directconv_nhwc_5x5_s2x2_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return launch<qopt_ops_directconv_nhwc_5x5_s2x2_ch3_task>(name, __func__, ws, input, output, weight, bias,
                                                            param, kS2x5);
}
