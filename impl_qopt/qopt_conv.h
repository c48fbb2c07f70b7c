// What the QOPT convolution variants share: the checked layer with its host
// buffers, and the kernels (free functions on raw pointers plus the layer's
// geometry) that the variants' launchers split into tasks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.h"
#include "qrequant.h"

struct _vtensor_;
struct _workspace_;
struct opp_conv;

// One convolution call, checked. g.batch is the image count; the kernel size
// is the weight tensor's; weights are NHWC (out_c x kh x kw x in_c), or in
// layout 6 for depthwise layers (tap-major, channel fastest).
struct qopt_conv_call {
  conv_geometry g;
  qopt_requant rq;
  int32_t in_zp;
  int32_t w_zp;
  bool depthwise;
  const uint8_t* in;
  uint8_t* out;
  const uint8_t* weight;
  const int32_t* bias;  // NULL without a bias tensor
};

// Checks the layer: tensors present and distinct, batch and channel counts,
// kernel equal to the weights' h and w, group 1 or depthwise (channel
// multiplier 1), output inside the convolution grid, bias length, zero points
// within 0..255 and the multiplier within (0, 1). Reads no buffer. 0, or
// ERR_QOPT_PARAM after an ERROR line under `source`.
int32_t qopt_conv_check(const char* source, const char* name, _vtensor_* input, _vtensor_* output,
                        _vtensor_* weight, _vtensor_* bias, const opp_conv* param, qopt_conv_call* call);
// The weights in the layout the variants read (layout 6 for depthwise, else
// NHWC) and the bias as int32, converted in place once.
int32_t qopt_conv_fetch_weights(const char* source, const char* name, _vtensor_* weight, _vtensor_* bias,
                                qopt_conv_call* call);
// qopt_conv_check, the weights, then the input (converted to uint8 NHWC) and
// the output (relabelled for writing).
int32_t qopt_conv_prepare(const char* source, const char* name, _vtensor_* input, _vtensor_* output,
                          _vtensor_* weight, _vtensor_* bias, const opp_conv* param, qopt_conv_call* call);
// A 1x1 kernel without pads: the layers of the 1x1 sub-dispatcher.
inline bool qopt_unpadded_1x1(const conv_geometry& g) {
  return g.kernel_h == 1 && g.kernel_w == 1 && g.pad_top == 0 && g.pad_left == 0 && g.pad_bottom == 0 &&
         g.pad_right == 0;
}
// Taps further apart than adjacent (a dilation along an axis the kernel spans).
inline bool qopt_dilated(const conv_geometry& g) {
  return (g.kernel_h > 1 && g.dilation_h != 1) || (g.kernel_w > 1 && g.dilation_w != 1);
}

// A convolution entry or variant (the operator table's convolution type).
typedef int (*qopt_conv_fn)(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// The entry convention of the variants that count their own call: a NULL
// workspace gives ERR_QOPT_PARAM after an ERROR line under `source`;
// otherwise the call is counted and *ret is 0. True when the caller must
// return *ret now (also in the set-up pass).
bool qopt_conv_enter(const char* source, const char* name, _workspace_* ws, int* ret);
// qopt_conv_enter, then the layer checked into *call (with `buffers`, also
// its buffers fetched: qopt_conv_prepare). True when the caller must return
// *ret now.
bool qopt_conv_begin(const char* source, const char* name, _workspace_* ws, _vtensor_* input,
                     _vtensor_* output, _vtensor_* weight, _vtensor_* bias, const opp_conv* param,
                     bool buffers, qopt_conv_call* call, int* ret);

// The variant each chooser hands a checked layer: the entry's rules, those of
// the 1x1 sub-dispatcher and those of the depthwise entry.
qopt_conv_fn qopt_conv_pick(const qopt_conv_call& call, bool has_bias);
qopt_conv_fn qopt_conv_1x1_pick(const conv_geometry& g, bool has_bias);
qopt_conv_fn qopt_depthwise_pick(const qopt_conv_call& call, bool has_bias);

// Logs that a variant was handed a layer it does not serve; ERR_QOPT_PARAM.
int32_t qopt_conv_refuse(const char* source, const char* name, const char* variant, const conv_geometry& g);

// ---- Generic convolution (any kernel, stride, pad and dilation) -------------

// dst = the h x w x c image minus zero_point as int16, inside a border of
// zeros (pad_top rows above, pad_bottom below, pad_left/right pixels beside).
void qopt_pad_input_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int w, int h, int c,
                        int pad_left, int pad_right, int pad_top, int pad_bottom);
// rows_before + rows + rows_after rows of row_len int16 values.
void qopt_pad_rows_s16(const uint8_t* src, int16_t* dst, int16_t zero_point, int rows, int row_len,
                       int rows_before, int rows_after);
// One image: P is its padded int16 image, packed and padded_bias the layer's
// weights and bias in blocks of 8 (qopt_pack_weights_s16 / qopt_pack_bias,
// kernel n8). A dilated layer's windows are gathered row by row into
// `gather`, qopt_conv_common_gather_values(g) values (0 for other layers).
// Ties away from zero.
std::size_t qopt_conv_common_gather_values(const conv_geometry& g);
void qopt_conv_common_image(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                            const conv_geometry& g, const qopt_requant& rq, int16_t* gather, uint8_t* out);

// ---- Packed convolutions (dilation 1, any kernel, stride and channels) -------
//
// Operands are int16 values minus their zero points, summed by widening
// multiply-accumulates into int32 accumulators that start from the bias and
// wrap as the reference sums do.
//
// Packed weights: output channels in blocks of 8 (the layout of
// qopt_pack_weights_n8), lanes past out_c zero. Block b starts at 8 * b * K
// values (K = kh * kw * in_c) and holds, for each tap (ky, kx) and input
// channel c, the block's lanes: element ((ky * kw + kx) * in_c + c) * 8 + lane.

// The kernels: any layer in blocks of 8 channels (weights in the layout
// above) or of 4 (the layout of qopt_pack_weights_n4, for channel counts that
// are a multiple of 4), and 3x3 stride 1 with in_c a multiple of 4, out_c of 8
// and out_w of 4 (weights in the layout of qopt_pack_weights_3x3_n8_c4, which
// reads each window row's 6 pixels once for its 3 taps).
enum class qopt_packed_kernel { n8, n4, n8_3x3_s1 };
bool qopt_packed_3x3_s1(const conv_geometry& g);

// A kernel's channels a block, its blocks, and the int16 values of its packed
// weights.
int qopt_packed_lanes(qopt_packed_kernel kernel);
int qopt_packed_blocks(const conv_geometry& g, qopt_packed_kernel kernel = qopt_packed_kernel::n8);
std::size_t qopt_packed_weights_count(const conv_geometry& g,
                                      qopt_packed_kernel kernel = qopt_packed_kernel::n8);
void qopt_pack_weights_s16(const uint8_t* weights, int32_t zero_point, const conv_geometry& g,
                           qopt_packed_kernel kernel, int16_t* packed);
// bias (or zeros when NULL) copied into blocks * lanes int32 values.
void qopt_pack_bias(const int32_t* bias, const conv_geometry& g, int32_t* padded,
                    qopt_packed_kernel kernel = qopt_packed_kernel::n8);
// A window of one image's padded int16 image ([padded_h][padded_w][in_c]:
// value - zero_point inside, 0 in the border): padded rows [y0, y1) and
// columns [x0, x1), written as rows of x1 - x0 pixels from dst on.
void qopt_pad_window_s16(const uint8_t* src, int32_t zero_point, const conv_geometry& g, int y0, int y1,
                         int x0, int x1, int16_t* dst);

// The region of one image a task computes: output rows and columns, and the
// output channel blocks.
struct qopt_packed_range {
  int row_begin, row_end;
  int col_begin, col_end;
  int block_begin, block_end;
};

// out (one image, NHWC) over the range; P is the image's padded int16 image
// (g.padded_w() pixels a row), ties away from zero.
void qopt_conv_packed(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                      const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                      uint8_t* out);
// The same in blocks of 4 channels.
void qopt_conv_packed_n4(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                         const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                         uint8_t* out);
// The same with the 3x3 stride 1 kernel; the range's columns are a multiple
// of 4 wide.
void qopt_conv_packed_3x3_s1(const int16_t* P, const int16_t* packed, const int32_t* padded_bias,
                             const conv_geometry& g, const qopt_requant& rq, const qopt_packed_range& range,
                             uint8_t* out);

// ---- Depthwise convolution (channel multiplier 1) ---------------------------
//
// Operands are int16 values minus their zero points; int32 accumulators start
// from the bias and wrap in 32 bits.

// W = the count layout-6 weights minus their zero point: (ky * kw + kx) * C + c.
void qopt_depthwise_weights_s16(const uint8_t* weights, int32_t zero_point, std::size_t count, int16_t* W);

// Any kernel, stride, pad and dilation; one image; taps outside the image are
// skipped (the input's zero point). Channels in groups of 16, one of 8, then
// singly: the groups round ties toward +infinity, the single channels away
// from zero. bias may be NULL.
void qopt_depthwise_common_image(const uint8_t* in, int32_t in_zp, const int16_t* W, const int32_t* bias,
                                 const conv_geometry& g, const qopt_requant& rq, uint8_t* out);

// int16 values of one task's row window: three padded input rows.
std::size_t qopt_depthwise_3x3_window_values(const conv_geometry& g);
// 3x3 kernels with a bias, channels a multiple of 8, stride 1 or 2 (the same
// both ways), ties toward +infinity: output rows [row_begin, row_end) of one
// image. W holds 9 * C weights from qopt_depthwise_weights_s16; rows outside
// the input read as the input's zero point. window:
// qopt_depthwise_3x3_window_values(g) values of the task's own.
void qopt_depthwise_3x3_rows(const uint8_t* in, int32_t in_zp, const int16_t* W, const int32_t* bias,
                             const conv_geometry& g, const qopt_requant& rq, int16_t* window, int row_begin,
                             int row_end, uint8_t* out);

// ---- Direct convolutions of 3-channel inputs ---------------------------------
//
// A task's band: padded rows [y0, y1) of one image's padded int16 input
// (value - zero point inside, 0 in the border), every padded column, and
// zeros past its end for the kernels' four-lane loads.
std::size_t qopt_ch3_band_values(const conv_geometry& g, int rows);
void qopt_ch3_band(const uint8_t* in, int32_t zero_point, const conv_geometry& g, int y0, int y1,
                   int16_t* band);

// The 3x3 stride-1 3->3 kernel's weights: the 81 values minus the zero point
// in the weights' own order (oc, ky, kx, ic), zeros after them up to 11 whole
// vectors of 8, which the kernel holds in registers for a whole band.
constexpr std::size_t QOPT_CH3_S1_WEIGHTS = 88;
void qopt_pack_weights_3x3_s1_ch3_ch3(const uint8_t* weights, int32_t zero_point, int16_t* packed);

// Output rows [row_begin, row_end) of one image (out: the image's output);
// band: the padded rows from row_begin * stride on. Ties away from zero.
// 3x3 stride 1, 3 output channels, out_w a multiple of 8, weights from
// qopt_pack_weights_3x3_s1_ch3_ch3.
void qopt_directconv_3x3_s1x1_ch3_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                           const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                           int row_end, uint8_t* out);
// Stride 2, out_c and out_w multiples of 4, weights from
// qopt_pack_weights_3x3_ch3_n4 / qopt_pack_weights_5x5_ch3_n4.
void qopt_directconv_3x3_s2x2_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                       const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                       int row_end, uint8_t* out);
void qopt_directconv_5x5_s2x2_ch3_rows(const int16_t* band, const int16_t* packed, const int32_t* bias,
                                       const conv_geometry& g, const qopt_requant& rq, int row_begin,
                                       int row_end, uint8_t* out);

// ---- Packed weights kept across calls ---------------------------------------

// What a layer's packed weights look like: the kernel family (1 packed dense
// int16 in blocks of 8, 2 depthwise int16, 3 packed dense 3x3 stride 1 int16,
// 4 packed dense int16 in blocks of 4), the
// weights' zero point, channels, taps per filter and bytes in all, and the
// weight bytes they were built from: the cache keeps a copy of those and
// holds the form only while the layer's weights still equal it, so new
// weight data is never served stale.
struct qopt_weight_form {
  int32_t kind;
  int32_t zero_point;
  int32_t out_c;
  int32_t taps;
  int64_t bytes;
  const uint8_t* source;
  int64_t source_bytes;
};
qopt_weight_form qopt_dense_form(const qopt_conv_call& call, qopt_packed_kernel kernel);
qopt_weight_form qopt_depthwise_form(const qopt_conv_call& call);
// The weights of that form the set-up pass left on the weight tensor, or NULL.
const void* qopt_cached_form(const _vtensor_* weight, const qopt_weight_form& form);
// Room for them on the weight tensor (set-up pass only: it allocates), or
// NULL when the tensor's spare storage holds something else or memory ran out.
void* qopt_cache_form(_vtensor_* weight, const qopt_weight_form& form);
inline const int16_t* qopt_cached_weights_s16(const _vtensor_* weight, const qopt_weight_form& form) {
  return static_cast<const int16_t*>(qopt_cached_form(weight, form));
}
inline int16_t* qopt_cache_weights_s16(_vtensor_* weight, const qopt_weight_form& form) {
  return static_cast<int16_t*>(qopt_cache_form(weight, form));
}

// ---- Launching the packed kernel ---------------------------------------------

// How a packed launcher cuts one image into its tasks.
enum class qopt_split {
  rows,          // output rows, an equal share per task, the rest to the last
  blocks,        // output channel blocks; one task when there are fewer blocks than tasks
  pixels,        // 1x1 stride 1: the image's pixels as one run, an equal share per task
  pixel_groups,  // as pixels, in groups of 4; one task when there are fewer groups than tasks
};

// The launcher of the packed variants on `kernel` (blocks of 8 unless a
// variant names another): prepares the call, refuses
// what the variant does not serve (`serves` false, a depthwise or dilated
// layer), packs the weights and bias once, then per image runs the tasks on
// the QOPT pool; row and pixel shares pad the part of the input they read
// themselves. 0 or the error code.
int32_t qopt_launch_packed(const char* source, const char* name, const char* variant, _workspace_* ws,
                           _vtensor_* input, _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                           const opp_conv* param, bool (*serves)(const conv_geometry& g, bool has_bias),
                           qopt_split split, qopt_packed_kernel kernel = qopt_packed_kernel::n8);
// The packed kernel a variant runs (n8 for every variant that is not packed).
qopt_packed_kernel qopt_packed_kernel_of(qopt_conv_fn variant);
