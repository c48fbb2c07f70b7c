// Registrations of the backends this build does not contain yet. Each one
// registers nothing; the GPU one fails the way a failed device set-up does,
// leaving use_gpu false so that callers fall back to the CPU.
#include "ocl_mgr.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/cl_init");

void impl_cl_image_fp16(_workspace_* ws) {
  (void)ws;
  ZLOG(ZEST_LOG_WARNING, "Set impl_cl_image_fp16 failed");
}

void cl_uninit(_workspace_* ws) {
  if (ws && ws->runtime && ws->runtime->ocl_mgr) ws->runtime->ocl_mgr->Uninit();
}

bool _workspace_::DumpFP16WeightBiasToFile(const char* prefix) {
  (void)prefix;
  if (!bDumpWeightBias) {
    ZLOG(ZEST_LOG_WARNING, "bDumpWeightBias is null");
  }
  return false;
}
