// The packed convolutions: dense layers with a bias whose input channels are
// a multiple of 4, by output channel count and shape. All of them run the one
// packed kernel; they differ in what they serve and how they split the work.
#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv_packed");

namespace {

// Rounds a byte count up to a multiple of 64, so each scratch region starts at a 64-multiple
// offset: 100 gives 128, 128 stays 128 and 0 stays 0.
std::size_t round64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// A share of one image.
class qopt_packed_conv_task : public qopt_task {
 public:
  // The geometry and requantisation are kept by pointer, so both must outlive the batch's run; the
  // launcher holds them in its own frame across batch.run().
  qopt_packed_conv_task(const float* P, const float* packed, const int32_t* bias, const conv_geometry* g,
                        const qopt_requant* rq, const qopt_packed_range& range, uint8_t* out)
      : P_(P), packed_(packed), bias_(bias), g_(g), rq_(rq), range_(range), out_(out) {}
  void Run() override { qopt_conv_packed(P_, packed_, bias_, *g_, *rq_, range_, out_); }

 private:
  const float* P_;
  const float* packed_;
  const int32_t* bias_;
  const conv_geometry* g_;
  const qopt_requant* rq_;
  // Held by value, so each task owns its share; the image, weights, bias and output buffers are
  // shared by all tasks of a batch.
  qopt_packed_range range_;
  uint8_t* out_;
};

// The task classes of the packed variants: one share of one image each.
using qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_packed_n8_c4_h1_w1_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_packed_n8_c4_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_packed_n4_c4_w4_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_packed_c4_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_1x1_s1x1_packed_n4_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3_task = qopt_packed_conv_task;
using qopt_ops_conv_nhwc_1x1_s1x1_common_task = qopt_packed_conv_task;
using qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3_task = qopt_packed_conv_task;
using qopt_ops_directconv_nhwc_3x3_s2x2_ch3_task = qopt_packed_conv_task;
using qopt_ops_directconv_nhwc_5x5_s2x2_ch3_task = qopt_packed_conv_task;

// Pixel splits need a layer that qopt_unpadded_1x1 accepts with stride 1 both ways, so output
// pixels map one to one onto input pixels.
bool flat(const conv_geometry& g) { return qopt_unpadded_1x1(g) && g.stride_h == 1 && g.stride_w == 1; }

void add_tasks(qopt_task_batch& batch, int parts, qopt_split split, const float* P, const float* packed,
               const int32_t* bias, const conv_geometry& g, const qopt_requant& rq, uint8_t* out) {
  // Every task starts from the whole image and narrows exactly one dimension: rows, channel blocks
  // or columns.
  const int blocks = qopt_packed_blocks(g);
  const qopt_packed_range whole{0, g.out_h, 0, g.out_w, 0, blocks};
  auto add = [&](const qopt_packed_range& r) {
    batch.add<qopt_packed_conv_task>(P, packed, bias, &g, &rq, r, out);
  };
  switch (split) {
    case qopt_split::rows:
      for (int i = 0; i < parts; ++i) {
        qopt_packed_range r = whole;
        // qopt_split_range gives task i its share of the out_h rows; columns and blocks stay
        // whole.
        qopt_split_range(i, parts, g.out_h, &r.row_begin, &r.row_end);
        add(r);
      }
      break;
    case qopt_split::blocks:
      // With fewer blocks than tasks there is no split: out_c 32 gives 2 blocks, so 4 parts fall
      // back to one task.
      if (blocks < parts) parts = 1;
      for (int i = 0; i < parts; ++i) {
        qopt_packed_range r = whole;
        qopt_split_range(i, parts, blocks, &r.block_begin, &r.block_end);
        add(r);
      }
      break;
    case qopt_split::pixels:
    case qopt_split::pixel_groups: {
      // The image is one row of out_w pixels here.
      const int unit = split == qopt_split::pixel_groups ? 4 : 1;
      // Columns per task, rounded down to whole units. With out_w 100 and 3 parts, pixel groups
      // give 100/4/3*4 = 32 (0-32, 32-64, 64-100) and single pixels give 33 (0-33, 33-66, 66-100).
      // When per is 0, as for out_w 2 with 4 parts, one task takes the whole row.
      const int per = g.out_w / unit / parts * unit;
      if (per == 0) parts = 1;
      for (int i = 0; i < parts; ++i) {
        qopt_packed_range r = whole;
        r.col_begin = i * per;
        // The last task takes the remainder, so all columns are covered even when out_w is not a
        // multiple of per.
        r.col_end = i == parts - 1 ? g.out_w : (i + 1) * per;
        add(r);
      }
      break;
    }
  }
}

}  // namespace

// Prepares the call, refuses what the variant does not serve, carves one scratch block into packed
// weights, padded bias and one padded image, then pads and runs a task batch per image before the
// output takes its next quantisation.
int32_t qopt_launch_packed(const char* source, const char* name, const char* variant, _workspace_* ws,
                           _vtensor_* input, _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                           const opp_conv* param, bool (*serves)(const conv_geometry& g, bool has_bias),
                           qopt_split split) {
  qopt_conv_call call;
  const int32_t ret = qopt_conv_prepare(source, name, input, output, weight, bias, param, &call);
  // A failure from qopt_conv_prepare is returned unchanged, before any scratch is taken.
  if (ret != 0) return ret;
  const bool pixel_split = split == qopt_split::pixels || split == qopt_split::pixel_groups;
  // Depthwise and dilated layers are always refused, as is any geometry the predicate rejects;
  // pixel splits also require the flat shape.
  if (call.depthwise || qopt_dilated(call.g) || !serves(call.g, bias != nullptr) ||
      (pixel_split && !flat(call.g))) {
    return qopt_conv_refuse(source, name, variant, call.g);
  }
  conv_geometry g = call.g;
  if (pixel_split) {
    // A 1x1 stride-1 layer without pads maps pixel i to pixel i: one long row.
    g.in_w = g.out_w = g.in_h * g.in_w;
    // Example: a 14x14 map has become in_w = out_w = 196 above, and this makes it a single row.
    g.in_h = g.out_h = 1;
  }

  // With cached weights for the dense form, the weights region is sized 0 and no packing is done.
  const float* cached = qopt_cached_weights(weight, qopt_dense_form(call));
  const std::size_t weights_bytes = cached ? 0 : round64(qopt_packed_weights_count(g) * sizeof(float));
  // 16 int32 per channel block: out_c 40 gives 3 blocks, 192 bytes.
  const std::size_t bias_bytes = round64(16 * sizeof(int32_t) * qopt_packed_blocks(g));
  // One padded image in float; the same region is refilled for every image of the batch.
  const std::size_t image_bytes =
      static_cast<std::size_t>(g.padded_h()) * g.padded_w() * g.in_c * sizeof(float);
  qopt_scratch scratch(ws, weights_bytes + bias_bytes + image_bytes);
  if (!scratch.ok()) return qopt_no_memory(source, name, weights_bytes + bias_bytes + image_bytes);
  float* packing = scratch.as<float>();
  // Regions follow as weights, bias, image, each at a 64-multiple offset because the sizes before
  // it were rounded.
  int32_t* padded_bias = reinterpret_cast<int32_t*>(scratch.as<unsigned char>() + weights_bytes);
  float* P = reinterpret_cast<float*>(scratch.as<unsigned char>() + weights_bytes + bias_bytes);
  if (!cached) qopt_pack_weights_f32(call.weight, call.w_zp, g, packing);
  const float* packed = cached ? cached : packing;
  qopt_pack_bias(call.bias, g, padded_bias);

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  // Task count from one image's multiply-accumulates, counted in 64 bits: a 56x56x64 output with a
  // 3x3x64 kernel gives 115,605,504.
  const int parts = qopt_task_batch::parts(
      ws, int64_t{g.out_h} * g.out_w * g.out_c * g.kernel_h * g.kernel_w * g.in_c, QOPT_MAC_GRAIN);
  for (int b = 0; b < g.batch; ++b) {
    // The image is padded into P before its tasks are added, so every task of this batch reads the
    // current image.
    qopt_pad_input_f32(call.in + b * in_image, P, call.in_zp, g.in_w, g.in_h, g.in_c, g.pad_left, g.pad_right,
                       g.pad_top, g.pad_bottom);
    qopt_task_batch batch(ws);
    add_tasks(batch, parts, split, P, packed, padded_bias, g, call.rq, call.out + b * out_image);
    batch.run();
  }
  // Applied once, after every image is written.
  output->apply_next_quant();
  return 0;
}

namespace {

bool n8_3x3_s1(const conv_geometry& g, bool has_bias) {
  return has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0 && g.out_w % 4 == 0 && g.kernel_h == 3 &&
         g.kernel_w == 3 && g.stride_h == 1 && g.stride_w == 1;
}
// This variant splits by channel blocks, since its single output row cannot be divided by rows.
bool n8_h1_w1(const conv_geometry& g, bool has_bias) {
  return has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0 && g.out_h == 1 && g.out_w == 1 && g.stride_h == 1 &&
         g.stride_w == 1;
}
bool n8(const conv_geometry& g, bool has_bias) { return has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0; }
bool n4_w4(const conv_geometry& g, bool has_bias) {
  return has_bias && g.in_c % 4 == 0 && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}
// The widest predicate: any layer with a bias and in_c a multiple of 4.
bool c4(const conv_geometry& g, bool has_bias) { return has_bias && g.in_c % 4 == 0; }

}  // namespace

int qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4(const char* name, _workspace_* ws, _vtensor_* input,
                                                _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                                const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param,
                            n8_3x3_s1, qopt_split::rows);
}

int qopt_ops_conv_nhwc_packed_n8_c4_h1_w1(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, n8_h1_w1,
                            qopt_split::blocks);
}

int qopt_ops_conv_nhwc_packed_n8_c4(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                    _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, n8,
                            qopt_split::rows);
}

int qopt_ops_conv_nhwc_packed_n4_c4_w4(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, n4_w4,
                            qopt_split::rows);
}

int qopt_ops_conv_nhwc_packed_c4(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, c4,
                            qopt_split::rows);
}
