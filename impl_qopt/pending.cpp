// Entries whose operators this backend does not compute yet: they keep the
// entry convention and refuse the layer, so a network that names them fails
// with this backend's parameter code instead of calling an empty slot.
#include "op_entry.h"
#include "qopt_ops.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_init");

namespace {

// Shared body of every entry below: op_enter may end the call at once with its own result;
// otherwise the layer is logged as unavailable and ERR_QOPT_PARAM returned. A null name is logged
// as an empty string.
int not_available(const char* name, _workspace_* ws, const char* op) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  ZLOG(ZEST_LOG_ERROR, "%s: %s is not available, Errorcode = 0x%x", name ? name : "", op,
       static_cast<unsigned>(ERR_QOPT_PARAM));
  return ERR_QOPT_PARAM;
}

}  // namespace

// Defines an entry taking name and ws followed by the given unnamed parameter types, which are
// ignored; #fn puts the entry's own name into the message, so qopt_ops_softmax_nhwc logs
// "qopt_ops_softmax_nhwc is not available".
#define QOPT_PENDING(fn, ...) \
  int fn(const char* name, _workspace_* ws, __VA_ARGS__) { return not_available(name, ws, #fn); }

// The types after name and ws must match the entry's declared signature exactly; a different list
// defines a new overload instead of the entry.
QOPT_PENDING(qopt_ops_emul_nhwc, qopt_tensors&, _vtensor_*)
QOPT_PENDING(qopt_ops_mul_nhwc, qopt_tensors&, _vtensor_*)
QOPT_PENDING(qopt_ops_prelu_nhwc, _vtensor_*, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_power_nhwc, _vtensor_*, _vtensor_*, const opp_power*)
QOPT_PENDING(qopt_ops_nolinear_map_nhwc, _vtensor_*, _vtensor_*, const char*, _vtensor_*)
QOPT_PENDING(qopt_ops_scale_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_softmax_nhwc, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_reshape_nhwc, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_padding_nhwc, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_upsampling_nhwc, _vtensor_*, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_pad_nhwc, _vtensor_*, _vtensor_*, const opp_pad*)
QOPT_PENDING(qopt_ops_tensorflow_split_nhwc, _vtensor_*, qopt_tensors&, int)
QOPT_PENDING(qopt_ops_space2depth_nhwc, _vtensor_*, _vtensor_*, const opp_spacedepth*)
QOPT_PENDING(qopt_ops_depth2space_nhwc, _vtensor_*, _vtensor_*, const opp_spacedepth*)
QOPT_PENDING(qopt_ops_avgpooling_nhwc, _vtensor_*, _vtensor_*, const opp_pooling*)
QOPT_PENDING(qopt_ops_batchnorm_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
QOPT_PENDING(qopt_ops_concat_nhwc, qopt_tensors&, _vtensor_*)
QOPT_PENDING(qopt_ops_data_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, float)
QOPT_PENDING(qopt_ops_innerproduct_nhwc, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*)
