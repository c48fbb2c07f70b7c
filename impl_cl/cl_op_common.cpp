// The GPU operators' shared record handling and shape checks.
#include "cl_op_common.h"

#include <cstring>

namespace {

bool kernel_is(cl_kernel kernel, const char* kernel_name) {
  char buffer[128] = {0};
  return clGetKernelInfo(kernel, CL_KERNEL_FUNCTION_NAME, sizeof buffer - 1, buffer, nullptr) == CL_SUCCESS &&
         std::strcmp(buffer, kernel_name) == 0;
}

}  // namespace

oclKernelInfo* cl_layer_record(nnnOCLMgr_t* mgr, const char* name, const char* kernel_name, cl_int* status,
                               bool keep_other) {
  *status = CL_INVALID_CONTEXT;
  if (mgr == nullptr || name == nullptr) return nullptr;
  oclKernelInfo& record = mgr->kernels[name];
  if (record.kernel != nullptr && !keep_other && !kernel_is(record.kernel, kernel_name)) {
    // Arguments bound for one kernel must not reach another of the same
    // layer. A launch already recorded in this pass with the old kernel (two
    // layers of one name) keeps it, and the layer is refused instead.
    for (const oclKernelInfo& launch : mgr->runList) {
      if (launch.kernel == record.kernel) {
        *status = CL_INVALID_KERNEL;
        return &record;
      }
    }
    clReleaseKernel(record.kernel);
    record.kernel = nullptr;
  }
  if (record.kernel == nullptr) {
    // A kernel whose creation failed in an earlier pass is tried again, so
    // the layer is either recorded or reported, never silently missing.
    cl_int st = CL_SUCCESS;
    record.kernel = clCreateKernel(mgr->program, kernel_name, &st);
    if (record.kernel == nullptr && st == CL_SUCCESS) st = CL_INVALID_KERNEL;
    *status = record.kernel != nullptr ? CL_SUCCESS : st;
  } else {
    *status = CL_SUCCESS;
  }
  return &record;
}

void cl_record_launch(nnnOCLMgr_t* mgr, oclKernelInfo* record, const char* name, size_t g0, size_t g1,
                      size_t g2, const size_t* local) {
  record->globalSize[0] = g0;
  record->globalSize[1] = g1;
  record->globalSize[2] = g2;
  record->workDim = 3;
  record->maxGroupSize = mgr->GetKernelWorkGroupSize(record->kernel);
  if (local != nullptr) {
    for (int d = 0; d < 3; ++d) record->localSize[d] = local[d];
  } else {
    mgr->SetDefaultLocalSize(record);
  }
  record->layerName = name;
  oclKernelInfo copy = *record;
  // The copy shares the kernel; events are per record.
  copy.event = nullptr;
  mgr->runList.push_back(copy);
}

cl_int cl_enqueue_layer(nnnOCLMgr_t* mgr, const char* name) {
  if (mgr == nullptr || name == nullptr) return CL_SUCCESS;
  auto it = mgr->kernels.find(name);
  if (it == mgr->kernels.end()) return CL_SUCCESS;
  const oclKernelInfo& r = it->second;
  if (r.kernel == nullptr) return CL_INVALID_KERNEL;
  return clEnqueueNDRangeKernel(mgr->queue, r.kernel, 3, nullptr, r.globalSize, r.localSize, 0, nullptr,
                                nullptr);
}

int cl_kernel_status(const char* source, const char* func, int line, cl_int status, const char* fmt,
                     const char* name) {
  if (status == CL_SUCCESS) return 0;
  zest_log(ZEST_LOG_ERROR, 0, source, func, line, fmt, name, status);
  return ERR_CL_KERNEL;
}

bool cl_image_shape_ok(const _vtensor_* t) {
  return t != nullptr && t->n == 1 && t->c >= 1 && t->h >= 1 && t->w >= 1 && t->checked_count() >= 0;
}

bool cl_same_dims(const _vtensor_* a, const _vtensor_* b) {
  return a->n == b->n && a->c == b->c && a->h == b->h && a->w == b->w;
}
