// Direct convolutions of 3-channel inputs (3x3 stride 1 into 3 channels, 3x3
// and 5x5 stride 2): the packed kernel with its row split. These launchers
// count the call once more, as the dispatcher does.
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_directconv");

namespace {

// Shared test of the three variants: a bias, exactly 3 input channels, a square kernel of the
// given size and the same stride in both directions. A 3-channel 5x5 stride-2 layer without a bias
// fails here and is refused.
bool ch3(const conv_geometry& g, bool has_bias, int kernel, int stride) {
  return has_bias && g.in_c == 3 && g.kernel_h == kernel && g.kernel_w == kernel && g.stride_h == stride &&
         g.stride_w == stride;
}
bool s1_ch3_ch3(const conv_geometry& g, bool has_bias) {
  // The stride-1 form also needs exactly 3 output channels and a width in whole groups of 8
  // pixels: out_w 224 passes, 220 does not.
  return ch3(g, has_bias, 3, 1) && g.out_c == 3 && g.out_w % 8 == 0;
}
bool s2_3x3(const conv_geometry& g, bool has_bias) {
  return ch3(g, has_bias, 3, 2) && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}
bool s2_5x5(const conv_geometry& g, bool has_bias) {
  return ch3(g, has_bias, 5, 2) && g.out_c % 4 == 0 && g.out_w % 4 == 0;
}

// Every variant in this file runs the packed launcher with a row split; only the predicate passed
// as serves differs.
int launch(const char* name, const char* variant, _workspace_* ws, _vtensor_* input, _vtensor_* output,
           _vtensor_* weight, _vtensor_* bias, const opp_conv* param,
           bool (*serves)(const conv_geometry&, bool)) {
  int ret;
  // When qopt_conv_enter returns true it has already set ret, and the layer is not launched.
  if (qopt_conv_enter(zest_log_source, name, ws, &ret)) return ret;
  return qopt_launch_packed(zest_log_source, name, variant, ws, input, output, weight, bias, param, serves,
                            qopt_split::rows);
}

}  // namespace

int qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                              _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                              const opp_conv* param) {
  // __func__ names this entry as the variant, which the launcher reports when it refuses the
  // layer.
  return launch(name, __func__, ws, input, output, weight, bias, param, s1_ch3_ch3);
}

int qopt_ops_directconv_nhwc_3x3_s2x2_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return launch(name, __func__, ws, input, output, weight, bias, param, s2_3x3);
}

int qopt_ops_directconv_nhwc_5x5_s2x2_ch3(const char* name, _workspace_* ws, _vtensor_* input,
                                          _vtensor_* output, _vtensor_* weight, _vtensor_* bias,
                                          const opp_conv* param) {
  return launch(name, __func__, ws, input, output, weight, bias, param, s2_5x5);
}
