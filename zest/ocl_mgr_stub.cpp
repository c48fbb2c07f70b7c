// The OpenCL manager of a build without the GPU backend (ZEST_WITH_OPENCL
// off, or no OpenCL library): there is no device, so Init fails (the
// workspace keeps use_gpu false) and every operation that would need the
// device fails with its usual log line and a null or false result. The GPU
// registration, its teardown, the weight dump and the tensor storage are
// stand-ins too. Pool bookkeeping and table lookups stay in ocl_mgr_common.cpp.
#include <cstdio>

#include "cl_tensor.h"
#include "ocl_mgr.h"
#include "workspace.h"
#include "zest_log.h"

namespace {
ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");
}  // namespace

nnnOCLMgr_t::nnnOCLMgr_t() {
  maxWorkItemSizes[0] = maxWorkItemSizes[1] = maxWorkItemSizes[2] = 0;
}

nnnOCLMgr_t::~nnnOCLMgr_t() { Uninit(); }

bool nnnOCLMgr_t::Init(bool profiling, bool tune, bool /*build_from_source*/,
                       bool /*save_binary*/) {
  bProfiling = profiling;
  bTune = tune;
  ZLOG(ZEST_LOG_ERROR, "[Info]No Required Hardware to run OpenCL!!!!!!!");
  return false;
}

bool nnnOCLMgr_t::Uninit() {
  ClearImagePool();
  kernels.clear();
  runList.clear();
  queue = nullptr;
  context = nullptr;
  program = nullptr;
  device = nullptr;
  return true;
}

bool nnnOCLMgr_t::GetPlatformInfo() {
  ZLOG(ZEST_LOG_INFO, "Get platform Info:");
  ZLOG(ZEST_LOG_INFO, "platformNum:%d", 0);
  return false;
}

cl_program nnnOCLMgr_t::BuildProgramFromBin(const char* /*bin*/, int /*length*/,
                                            const char* /*options*/) {
  return nullptr;
}

cl_program nnnOCLMgr_t::BuildProgramFromFile(const char* file_name, const char* /*options*/,
                                             char* /*program_name*/, bool /*save_binary*/) {
  if (file_name == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "BuildProgramFromFile fileName is null");
    return nullptr;
  }
  ZLOG(ZEST_LOG_ERROR, "[Error]failed to create program in file %s!!", file_name);
  nnn_ocl_errcode(CL_INVALID_CONTEXT);
  return nullptr;
}

cl_program nnnOCLMgr_t::BuildProgramFromString(const char* source, const char* /*options*/,
                                               char* /*program_name*/) {
  if (source == nullptr) return nullptr;
  ZLOG(ZEST_LOG_ERROR, "[Error]failed to create program!!");
  return nullptr;
}

int SaveCLBin(cl_program /*program*/, char* /*program_name*/) {
  nnn_ocl_errcode(CL_INVALID_PROGRAM);
  ZLOG(ZEST_LOG_ERROR, "cl kernel process failed ret = %d, ErrorCode = %d", CL_INVALID_PROGRAM, ERR_CL_FILE);
  return ERR_CL_FILE;
}

cl_mem nnnOCLMgr_t::CreateBuffer(int /*size*/, cl_mem_flags /*flags*/) {
  ZLOG(ZEST_LOG_ERROR, "failed to create buffer!! %d", CL_INVALID_CONTEXT);
  nnn_ocl_errcode(CL_INVALID_CONTEXT);
  return nullptr;
}

bool nnnOCLMgr_t::ReadBuffer(cl_mem /*buffer*/, void* /*dst*/, int /*size*/) {
  ZLOG(ZEST_LOG_ERROR, "Read Buffer failed! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

bool nnnOCLMgr_t::WriteBuffer(cl_mem /*buffer*/, void* /*src*/, int /*size*/, int /*offset*/) {
  ZLOG(ZEST_LOG_ERROR, "failed to write buffer!! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

bool nnnOCLMgr_t::CopyBuffer(int /*size*/, cl_mem /*src*/, cl_mem /*dst*/, size_t /*offset*/) {
  ZLOG(ZEST_LOG_ERROR, "failed to copy buffer!! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

cl_mem nnnOCLMgr_t::CreateImage(int width, int height, cl_mem_flags flags, void* /*host_data*/,
                                bool reuse) {
  if (flags == CL_MEM_READ_WRITE && reuse) {
    cl_mem pooled = PopImagePool(width, height);
    if (pooled != nullptr) return pooled;
  }
  ZLOG(ZEST_LOG_ERROR, "failed to create image object!! ret = %d", CL_INVALID_CONTEXT);
  nnn_ocl_errcode(CL_INVALID_CONTEXT);
  return nullptr;
}

bool nnnOCLMgr_t::ReadImage(cl_mem /*image*/, void* /*dst*/, int /*width*/, int /*height*/) {
  ZLOG(ZEST_LOG_ERROR, "Read Image failed! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

bool nnnOCLMgr_t::WriteImage(cl_mem /*image*/, void* /*src*/, int /*width*/, int /*height*/) {
  ZLOG(ZEST_LOG_ERROR, "Write Image failed! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

bool nnnOCLMgr_t::CopyImage(int /*width*/, int /*height*/, cl_mem /*src*/, cl_mem /*dst*/,
                            size_t /*offset*/) {
  ZLOG(ZEST_LOG_ERROR, "failed to copy image!! ret = %d", CL_INVALID_COMMAND_QUEUE);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

// Nothing here ever came from a device, so there is nothing to release.
cl_int nnnOCLMgr_t::ReleaseMemObject(cl_mem /*obj*/) { return CL_INVALID_MEM_OBJECT; }

bool nnnOCLMgr_t::Finish() { return true; }

int nnnOCLMgr_t::GetKernelWorkGroupSize(cl_kernel /*kernel*/) { return 1; }

void nnnOCLMgr_t::ClearRunList() { runList.clear(); }

bool nnnOCLMgr_t::RunKernels() {
  if (bTune) return TuneKernelsGroupSize();
  if (runList.empty()) return true;
  const oclKernelInfo& k = runList.front();
  ZLOG(ZEST_LOG_INFO, "****%s clEnqueueNDRangeKernel faield: ", k.layerName.c_str());
  ZLOG(ZEST_LOG_INFO, "global(%lu, %lu, %lu), local(%lu, %lu, %lu, max: %d)",
            static_cast<unsigned long>(k.globalSize[0]), static_cast<unsigned long>(k.globalSize[1]),
            static_cast<unsigned long>(k.globalSize[2]), static_cast<unsigned long>(k.localSize[0]),
            static_cast<unsigned long>(k.localSize[1]), static_cast<unsigned long>(k.localSize[2]),
            k.maxGroupSize);
  nnn_ocl_errcode(CL_INVALID_COMMAND_QUEUE);
  return false;
}

bool nnnOCLMgr_t::TuneKernelsGroupSize() {
  if (runList.empty()) {
    std::printf("Tuning Result:\n");
    return true;
  }
  // Tuning measures kernels on the device; without one there is nothing to measure.
  ZLOG(ZEST_LOG_ERROR, "%s", nnn_ocl_errstr(CL_INVALID_COMMAND_QUEUE));
  return false;
}

// ---- Registration stand-in ------------------------------------------------------------

namespace registration {
ZEST_LOG_SOURCE("impl_cl/cl_init");

void warn_failed() { ZLOG(ZEST_LOG_WARNING, "Set impl_cl_image_fp16 failed"); }
}  // namespace registration

void impl_cl_image_fp16(_workspace_* ws) {
  (void)ws;
  registration::warn_failed();
}

void cl_uninit(_workspace_* ws) {
  if (ws && ws->runtime && ws->runtime->ocl_mgr) ws->runtime->ocl_mgr->Uninit();
}

namespace dump {
ZEST_LOG_SOURCE("impl_cl/libzest_cl");

void warn_disabled() { ZLOG(ZEST_LOG_WARNING, "bDumpWeightBias is null"); }
}  // namespace dump

bool _workspace_::DumpFP16WeightBiasToFile(const char* prefix) {
  (void)prefix;
  if (!bDumpWeightBias) dump::warn_disabled();
  return false;
}

// ---- GPU tensor storage stand-in: no device objects ------------------------------------

cl_mem cl_tensor_buffer_f32(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_tensor_buffer_f16(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_tensor_buffer_u8(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_tensor_image(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_upload_buffer_f32(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_upload_buffer_u8(_vtensor_*, cl_mem_flags) { return nullptr; }
cl_mem cl_upload_buffer_f16(_vtensor_*, cl_mem_flags, int) { return nullptr; }
cl_mem cl_upload_image(_vtensor_*, cl_mem_flags, int) { return nullptr; }
