// Registrations of the backends this build does not contain yet. Each one
// registers nothing. (The GPU backend's stand-in, for builds without OpenCL,
// is in ocl_mgr_stub.cpp.)
#include "workspace.h"

void impl_copt_nchw(_workspace_* ws) { (void)ws; }
void impl_copt_nhwc(_workspace_* ws) { (void)ws; }
// A fresh pool in place of one from an earlier impl_init.
void impl_qopt_nhwc(_workspace_* ws) { qopt_destroy_workers_pools(ws); }

void impl_lowp_nchw(_workspace_* ws) { lowp_set_thread(ws); }
void impl_lowp_nhwc(_workspace_* ws) { lowp_set_thread(ws); }
void lowp_set_thread(_workspace_* ws) { (void)ws; }
void lowp_uninit(_workspace_* ws) { (void)ws; }

