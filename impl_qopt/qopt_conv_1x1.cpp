// The 1x1 convolutions without pads (the most frequent layers of the
// portrait network): a sub-dispatcher and four launchers over the packed
// kernel. Strided members address input rows with the input's own width.
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv_1x1");

namespace {

// Stride 1 in both directions; each packed 1x1 test below except the stride-2 one requires it.
bool s1(const conv_geometry& g) { return g.stride_h == 1 && g.stride_w == 1; }

// The pick's first branch plus a bias and stride 1. The launcher passes it to qopt_launch_packed,
// which refuses any layer it rejects, so a direct call with another shape is refused rather than
// run.
bool n8_c4_w4(const conv_geometry& g, bool has_bias) {
  return qopt_unpadded_1x1(g) && s1(g) && has_bias && g.in_c % 4 == 0 && g.out_c % 8 == 0 &&
         (g.out_h * g.out_w) % 4 == 0;
}
bool n4(const conv_geometry& g, bool has_bias) {
  return qopt_unpadded_1x1(g) && s1(g) && has_bias && g.out_c % 4 == 0;
}
// Since in_c must be 3, this layer never satisfies the pick's first branch, which needs in_c % 4
// == 0.
bool s2_ch3(const conv_geometry& g, bool has_bias) {
  return qopt_unpadded_1x1(g) && has_bias && g.stride_h == 2 && g.stride_w == 2 && g.in_c == 3 &&
         g.out_c % 4 == 0 && g.out_w % 4 == 0;
}
// Ignores the bias, so the common launcher takes 1x1 layers with or without one.
bool any_1x1(const conv_geometry& g, bool) { return qopt_unpadded_1x1(g); }

}  // namespace

// With buffers false, qopt_conv_begin runs qopt_conv_check and not the full prepare, and it
// returns early on a NULL workspace, on a prepare run, or on a failed check. The chosen variant
// then prepares the layer itself.
int qopt_ops_conv_nhwc_1x1(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                           _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  qopt_conv_call call;
  if (qopt_conv_begin(zest_log_source, name, ws, input, output, weight, bias, param, false, &call, &ret))
    return ret;
  return qopt_conv_1x1_pick(call.g, bias != nullptr)(name, ws, input, output, weight, bias, param);
}

// Example: in_c 16, out_c 32, a 10x10 output (100 % 4 == 0), stride 1 and a bias give the n8
// launcher; the same layer without a bias gives common. out_c 12 with stride 1 and a bias gives
// n4. Stride 2, in_c 3, out_c 16 and out_w 8 give the ch3 launcher.
qopt_conv_fn qopt_conv_1x1_pick(const conv_geometry& g, bool has_bias) {
  if (g.in_c % 4 == 0 && g.out_c % 8 == 0 && (g.out_h * g.out_w) % 4 == 0) {
    return s1(g) && has_bias ? qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0
                             : qopt_ops_conv_nhwc_1x1_s1x1_common;
  }
  // No packed n4 kernel serves an output channel count that is not a multiple of 4.
  if (g.out_c % 4 != 0) return qopt_ops_conv_nhwc_1x1_s1x1_common;
  // A stride_w of 1 with a stride_h above 1 falls to common.
  if (g.stride_w == 1) {
    return g.stride_h == 1 && has_bias ? qopt_ops_conv_nhwc_1x1_s1x1_packed_n4
                                       : qopt_ops_conv_nhwc_1x1_s1x1_common;
  }
  return s2_ch3(g, has_bias) ? qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3
                             : qopt_ops_conv_nhwc_1x1_s1x1_common;
}

// With the pixel-groups split, an output the size of the input is run as one long row of pixels
// and cut into shares of multiples of 4 pixels.
int qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0(const char* name, _workspace_* ws, _vtensor_* input,
                                                  _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                                  const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, n8_c4_w4,
                            qopt_split::pixel_groups);
}

int qopt_ops_conv_nhwc_1x1_s1x1_packed_n4(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, n4,
                            qopt_split::pixels, qopt_packed_kernel::n4);
}

// Stride 2 makes the output smaller than the input, so the work is split by rows, read with the
// input's padded width.
int qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                                 _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                                 const opp_conv* param) {
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, s2_ch3,
                            qopt_split::rows, qopt_packed_kernel::n4);
}

// Enters the workspace itself, so a direct call also counts the call and honours a prepare run.
// The blocks split gives every share the whole image and a range of 8-channel blocks; when there
// are fewer blocks than shares, one share runs.
int qopt_ops_conv_nhwc_1x1_s1x1_common(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  int ret;
  if (qopt_conv_enter(zest_log_source, name, ws, &ret)) return ret;
  return qopt_launch_packed(zest_log_source, name, __func__, ws, input, output, weight, bias, param, any_1x1,
                            qopt_split::blocks);
}
