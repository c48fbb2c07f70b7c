// The packed convolutions: dense layers with a bias whose input channels are
// a multiple of 4, by output channel count and shape. The 3x3 stride-1 layers
// run a kernel of their own, the others the general packed kernel; they
// differ in what they serve and how they split the work.
#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv_packed");

namespace {

std::size_t round64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// The window of the padded image a share pads for itself (padded rows
// [y0, y1), columns [x0, x1)) into `dst`; `in` NULL: the share reads the
// image padded once for all shares.
struct qopt_band {
  const uint8_t* in = nullptr;
  int32_t zero_point = 0;
  int y0 = 0, y1 = 0, x0 = 0, x1 = 0;
  int16_t* dst = nullptr;
};

// A share of one image. A share with its own band converts what it reads
// first, on its own thread: the conversion runs in parallel, and each thread
// reads its part of the uint8 input instead of the values another thread
// wrote. Its band starts at the range's first row and column.
class qopt_packed_conv_task : public cpu_task {
 public:
  qopt_packed_conv_task(qopt_packed_kernel kernel, const int16_t* P, const int16_t* packed,
                        const int32_t* bias, const conv_geometry* g, const qopt_requant* rq,
                        const qopt_packed_range& range, uint8_t* out, const qopt_band& band)
      : kernel_(kernel),
        P_(P),
        packed_(packed),
        bias_(bias),
        g_(g),
        rq_(rq),
        range_(range),
        out_(out),
        band_(band) {}
  void Run() override {
    if (!band_.in) {
      compute(P_, range_, out_);
      return;
    }
    if (band_.y0 >= band_.y1 || band_.x0 >= band_.x1) return;  // an empty share
    qopt_pad_window_s16(band_.in, band_.zero_point, *g_, band_.y0, band_.y1, band_.x0, band_.x1, band_.dst);
    qopt_packed_range r = range_;
    r.row_begin = 0;
    r.row_end = range_.row_end - range_.row_begin;
    r.col_begin = 0;
    r.col_end = range_.col_end - range_.col_begin;
    uint8_t* out =
        out_ + (static_cast<std::size_t>(range_.row_begin) * g_->out_w + range_.col_begin) * g_->out_c;
    compute(band_.dst, r, out);
  }

 private:
  void compute(const int16_t* P, const qopt_packed_range& r, uint8_t* out) const {
    switch (kernel_) {
      case qopt_packed_kernel::n8_3x3_s1:
        qopt_conv_packed_3x3_s1(P, packed_, bias_, *g_, *rq_, r, out);
        return;
      case qopt_packed_kernel::n4:
        qopt_conv_packed_n4(P, packed_, bias_, *g_, *rq_, r, out);
        return;
      case qopt_packed_kernel::n8:
        qopt_conv_packed(P, packed_, bias_, *g_, *rq_, r, out);
        return;
    }
  }

  qopt_packed_kernel kernel_;
  const int16_t* P_;
  const int16_t* packed_;
  const int32_t* bias_;
  const conv_geometry* g_;
  const qopt_requant* rq_;
  qopt_packed_range range_;
  uint8_t* out_;
  qopt_band band_;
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

bool flat(const conv_geometry& g) { return qopt_unpadded_1x1(g) && g.stride_h == 1 && g.stride_w == 1; }

// The shares of one image, at most `parts`; returns their count.
int shares(int parts, qopt_split split, const conv_geometry& g, int blocks, qopt_packed_range* out) {
  const qopt_packed_range whole{0, g.out_h, 0, g.out_w, 0, blocks};
  for (int i = 0; i < parts; ++i) out[i] = whole;
  switch (split) {
    case qopt_split::rows:
      for (int i = 0; i < parts; ++i) cpu_split_range(i, parts, g.out_h, &out[i].row_begin, &out[i].row_end);
      return parts;
    case qopt_split::blocks:
      if (blocks < parts) return 1;
      for (int i = 0; i < parts; ++i)
        cpu_split_range(i, parts, blocks, &out[i].block_begin, &out[i].block_end);
      return parts;
    case qopt_split::pixels:
    case qopt_split::pixel_groups: {
      // The image is one row of out_w pixels here.
      const int unit = split == qopt_split::pixel_groups ? 4 : 1;
      const int per = g.out_w / unit / parts * unit;
      if (per == 0) return 1;
      for (int i = 0; i < parts; ++i) {
        out[i].col_begin = i * per;
        out[i].col_end = i == parts - 1 ? g.out_w : (i + 1) * per;
      }
      return parts;
    }
  }
  return 1;
}

// The band a row or pixel share pads for itself: whole padded rows for a row
// share (the kernel steps through the band by the padded width), its pixels
// for a pixel share (one row, no pads).
qopt_band band_of(qopt_split split, const conv_geometry& g, const qopt_packed_range& r) {
  qopt_band b;
  if (split == qopt_split::blocks || r.row_begin >= r.row_end || r.col_begin >= r.col_end) return b;
  if (split == qopt_split::rows) {
    b.y0 = r.row_begin * g.stride_h;
    b.y1 = (r.row_end - 1) * g.stride_h + g.kernel_h;
    b.x1 = static_cast<int>(g.padded_w());
  } else {
    b.y1 = 1;
    b.x0 = r.col_begin;
    b.x1 = r.col_end;
  }
  return b;
}

std::size_t band_values(const qopt_band& b, const conv_geometry& g) {
  return static_cast<std::size_t>(b.y1 - b.y0) * (b.x1 - b.x0) * g.in_c;
}

int32_t launch(const char* source, const char* name, const char* variant, _workspace_* ws, _vtensor_* input,
               _vtensor_* output, _vtensor_* weight, _vtensor_* bias, const opp_conv* param,
               bool (*serves)(const conv_geometry& g, bool has_bias), qopt_split split,
               qopt_packed_kernel kernel) {
  qopt_conv_call call;
  const int32_t ret = qopt_conv_prepare(source, name, input, output, weight, bias, param, &call);
  if (ret != 0) return ret;
  const bool pixel_split = split == qopt_split::pixels || split == qopt_split::pixel_groups;
  if (call.depthwise || qopt_dilated(call.g) || !serves(call.g, bias != nullptr) ||
      (pixel_split && !flat(call.g))) {
    return qopt_conv_refuse(source, name, variant, call.g);
  }
  conv_geometry g = call.g;
  if (pixel_split && g.out_h == g.in_h && g.out_w == g.in_w) {
    // A 1x1 stride-1 layer without pads whose output is the whole grid maps
    // pixel i to pixel i: one long row.
    g.in_w = g.out_w = g.in_h * g.in_w;
    g.in_h = g.out_h = 1;
  } else if (pixel_split) {
    // An output of fewer rows or columns than the input is not one run of
    // its pixels: rows, read with the input's row length.
    split = qopt_split::rows;
  }

  const int parts = qopt_task_batch::parts(
      ws, int64_t{g.out_h} * g.out_w * g.out_c * g.kernel_h * g.kernel_w * g.in_c, QOPT_MAC_GRAIN);
  qopt_packed_range ranges[qopt_task_batch::kMaxTasks];
  qopt_band bands[qopt_task_batch::kMaxTasks];
  const int count = shares(parts, split, g, qopt_packed_blocks(g, kernel), ranges);
  // Block shares all read one padded image; row and pixel shares their bands.
  std::size_t image_values =
      split == qopt_split::blocks ? static_cast<std::size_t>(g.padded_h()) * g.padded_w() * g.in_c : 0;
  for (int i = 0; i < count; ++i) {
    bands[i] = band_of(split, g, ranges[i]);
    image_values += band_values(bands[i], g);
  }

  const int16_t* cached = qopt_cached_weights_s16(weight, qopt_dense_form(call, kernel));
  const std::size_t weights_bytes =
      cached ? 0 : round64(qopt_packed_weights_count(g, kernel) * sizeof(int16_t));
  const std::size_t bias_bytes =
      round64(sizeof(int32_t) * qopt_packed_lanes(kernel) * qopt_packed_blocks(g, kernel));
  const std::size_t image_bytes = image_values * sizeof(int16_t);
  qopt_scratch scratch(ws, weights_bytes + bias_bytes + image_bytes);
  if (!scratch.ok()) return qopt_no_memory(source, name, weights_bytes + bias_bytes + image_bytes);
  int16_t* packing = scratch.as<int16_t>();
  int32_t* padded_bias = reinterpret_cast<int32_t*>(scratch.as<unsigned char>() + weights_bytes);
  int16_t* P = reinterpret_cast<int16_t*>(scratch.as<unsigned char>() + weights_bytes + bias_bytes);
  if (!cached) qopt_pack_weights_s16(call.weight, call.w_zp, g, kernel, packing);
  const int16_t* packed = cached ? cached : packing;
  qopt_pack_bias(call.bias, g, padded_bias, kernel);
  int16_t* next_band = P;
  for (int i = 0; i < count; ++i) {
    bands[i].zero_point = call.in_zp;
    bands[i].dst = next_band;
    next_band += band_values(bands[i], g);
  }

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c;
  for (int b = 0; b < g.batch; ++b) {
    const uint8_t* in = call.in + b * in_image;
    if (split == qopt_split::blocks) {
      qopt_pad_window_s16(in, call.in_zp, g, 0, static_cast<int>(g.padded_h()), 0,
                          static_cast<int>(g.padded_w()), P);
    }
    qopt_task_batch batch(ws);
    for (int i = 0; i < count; ++i) {
      if (split != qopt_split::blocks) bands[i].in = in;
      batch.add<qopt_packed_conv_task>(kernel, P, packed, padded_bias, &g, &call.rq, ranges[i],
                                       call.out + b * out_image, bands[i]);
    }
    batch.run();
  }
  output->apply_next_quant();
  return 0;
}

bool n8_3x3_s1(const conv_geometry& g, bool has_bias) { return has_bias && qopt_packed_3x3_s1(g); }
bool n8_h1_w1(const conv_geometry& g, bool has_bias) {
  return has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0 && g.out_h == 1 && g.out_w == 1 && g.stride_h == 1 &&
         g.stride_w == 1;
}
bool n8(const conv_geometry& g, bool has_bias) { return has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0; }
bool n4_w4(const conv_geometry& g, bool has_bias) {
  return has_bias && g.in_c % 4 == 0 && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}
bool c4(const conv_geometry& g, bool has_bias) { return has_bias && g.in_c % 4 == 0; }

}  // namespace

int32_t qopt_launch_packed(const char* source, const char* name, const char* variant, _workspace_* ws,
                           _vtensor_* input, _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                           const opp_conv* param, bool (*serves)(const conv_geometry& g, bool has_bias),
                           qopt_split split, qopt_packed_kernel kernel) {
  return launch(source, name, variant, ws, input, output, weight, bias, param, serves, split, kernel);
}

qopt_packed_kernel qopt_packed_kernel_of(qopt_conv_fn variant) {
  if (variant == qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4) return qopt_packed_kernel::n8_3x3_s1;
  if (variant == qopt_ops_conv_nhwc_packed_n4_c4_w4 || variant == qopt_ops_conv_nhwc_1x1_s1x1_packed_n4 ||
      variant == qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3) {
    return qopt_packed_kernel::n4;
  }
  return qopt_packed_kernel::n8;
}

int qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4(const char* name, _workspace_* ws, _vtensor_* input,
                                                _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                                const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param,
                            n8_3x3_s1, qopt_split::rows, qopt_packed_kernel::n8_3x3_s1);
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
                            qopt_split::rows, qopt_packed_kernel::n4);
}

int qopt_ops_conv_nhwc_packed_c4(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, c4,
                            qopt_split::rows);
}
