// space2depth (NHWC): each block x block tile of pixels becomes one pixel of
// block * block times the channels, tile rows outer.
#include "copt_entry.h"
#include "copt_ops.h"
#include "copt_spacedepth.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_space2depth");

int copt_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                              const opp_spacedepth* p) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  return copt_spacedepth(zest_log_source, name, in, out, p, false);
}
