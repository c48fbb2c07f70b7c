// Entries whose operators are not built yet: each refuses the layer, so a
// network that names one fails instead of reading stale data.
#include "copt_ops.h"
#include "workspace.h"
#include "zest_log.h"

// Log lines from not_built carry this source name.
ZEST_LOG_SOURCE("impl_copt/copt_pending");

namespace {

// Counts the call in ws->call_index when a workspace is given (a null one only skips the count),
// logs the entry's name and refuses the layer with ERR_COPT_PARAM; no tensor is read or written.
int not_built(const char* entry, _workspace_* ws) {
  if (ws) ++ws->call_index;
  ZLOG(ZEST_LOG_ERROR, "%s is not built yet", entry);
  return ERR_COPT_PARAM;
}

}  // namespace

// Defines fn with the name parameter unnamed, ws kept and the rest as unnamed parameters:
// PENDING(copt_ops_softmax_nchw, _vtensor_*, _vtensor_*) becomes int copt_ops_softmax_nchw(const
// char*, _workspace_* ws, _vtensor_*, _vtensor_*) returning not_built("copt_ops_softmax_nchw",
// ws).
#define PENDING(fn, ...) \
  int fn(const char*, _workspace_* ws, __VA_ARGS__) { return not_built(#fn, ws); }

// The types after the function name must match the copt_ops.h declaration exactly; any difference
// defines a separate overload and leaves the declared entry with no definition.
PENDING(copt_ops_data_nchw, _vtensor_*, _vtensor_*, _vtensor_*, float)
PENDING(copt_ops_conv_nchw, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*, const opp_conv*)
PENDING(copt_ops_batchnorm_nchw, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_batchnorm_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_scale_nchw, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_scale_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_maxpooling_nchw, _vtensor_*, _vtensor_*, _vtensor_*, const opp_pooling*)
PENDING(copt_ops_maxpooling_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, const opp_pooling*)
PENDING(copt_ops_interp_nchw, _vtensor_*, _vtensor_*, const opp_interp*)
PENDING(copt_ops_interp_nhwc, _vtensor_*, _vtensor_*, const opp_interp*)
PENDING(copt_ops_softmax_nchw, _vtensor_*, _vtensor_*)
PENDING(copt_ops_softmax_nhwc, _vtensor_*, _vtensor_*)
PENDING(copt_ops_concat_nchw, std::vector<_vtensor_*>&, _vtensor_*)
PENDING(copt_ops_concat_nhwc, std::vector<_vtensor_*>&, _vtensor_*)
PENDING(copt_ops_prelu_nchw, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_prelu_nhwc, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_power_nchw, _vtensor_*, _vtensor_*, const opp_power*)
PENDING(copt_ops_power_nhwc, _vtensor_*, _vtensor_*, const opp_power*)
PENDING(copt_ops_avgpooling_nchw, _vtensor_*, _vtensor_*, const opp_pooling*)
PENDING(copt_ops_avgpooling_nhwc, _vtensor_*, _vtensor_*, const opp_pooling*)
PENDING(copt_ops_innerproduct_nchw, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_innerproduct_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_nolinear_map_nchw, _vtensor_*, _vtensor_*, const char*, _vtensor_*)
PENDING(copt_ops_nolinear_map_nhwc, _vtensor_*, _vtensor_*, const char*, _vtensor_*)
PENDING(copt_ops_reshape_nchw, _vtensor_*, _vtensor_*)
PENDING(copt_ops_reshape_nhwc, _vtensor_*, _vtensor_*)
PENDING(copt_ops_tensorflow_split_nchw, _vtensor_*, std::vector<_vtensor_*>&, int)
PENDING(copt_ops_tensorflow_split_nhwc, _vtensor_*, std::vector<_vtensor_*>&, int)
PENDING(copt_ops_pad_nchw, _vtensor_*, _vtensor_*, const opp_pad*)
PENDING(copt_ops_pad_nhwc, _vtensor_*, _vtensor_*, const opp_pad*)
PENDING(copt_ops_shufflechannel_nchw, _vtensor_*, _vtensor_*, int)
PENDING(copt_ops_shufflechannel_nhwc, _vtensor_*, _vtensor_*, int)
PENDING(copt_ops_padding_nchw, _vtensor_*, _vtensor_*)
PENDING(copt_ops_upsampling_nchw, _vtensor_*, _vtensor_*, _vtensor_*)
PENDING(copt_ops_emul_nhwc, std::vector<_vtensor_*>&, _vtensor_*)
PENDING(copt_ops_mul_nhwc, std::vector<_vtensor_*>&, _vtensor_*)
PENDING(copt_ops_depth2space_nhwc, _vtensor_*, _vtensor_*, const opp_spacedepth*)
PENDING(copt_ops_space2depth_nhwc, _vtensor_*, _vtensor_*, const opp_spacedepth*)
