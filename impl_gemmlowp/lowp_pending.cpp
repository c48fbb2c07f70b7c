// Entries whose operators this backend does not compute yet: they keep the
// entry convention and refuse the layer, so a network that names them fails
// with this backend's parameter code instead of calling an empty slot.
#include "lowp_ops.h"
#include "op_entry.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_init");

namespace {

int not_available(const char* name, _workspace_* ws, const char* op) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  ZLOG(ZEST_LOG_ERROR, "%s: %s is not available, ErrorCode = 0x%x", name ? name : "", op,
       static_cast<unsigned>(ERR_LOWP_PARAM));
  return ERR_LOWP_PARAM;
}

}  // namespace

#define LOWP_PENDING(fn, ...) \
  int fn(const char* name, _workspace_* ws, __VA_ARGS__) { return not_available(name, ws, #fn); }

LOWP_PENDING(lowp_ops_rcnn_proposal_nhwc_f32, lowp_tensors&, lowp_tensors&, const opp_rcnn_proposal*)
LOWP_PENDING(lowp_ops_mask_postprocesser_nhwc_f32, lowp_tensors&, lowp_tensors&,
             const opp_mask_postprocesser*)
