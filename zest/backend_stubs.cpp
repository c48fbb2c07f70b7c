// Registrations of the backends this build does not contain yet. Each one
// registers nothing. (The GPU backend's stand-in, for builds without OpenCL,
// is in ocl_mgr_stub.cpp.)
#include "workspace.h"

// A fresh pool in place of one from an earlier impl_init.
void impl_qopt_nhwc(_workspace_* ws) { qopt_destroy_workers_pools(ws); }
