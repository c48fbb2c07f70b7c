// The OpenCL manager's life: device choice, GPU model, context, queue and the
// program, its teardown, and the program builders of the development modes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cl_device.h"
#include "ocl_mgr.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");

namespace {

constexpr const char kBuildOptions[] = "-DFP16 -cl-std=CL2.0";
// This is the capacity of Init's stack array of platform handles. A larger reported count makes
// Init fail instead of truncating the list.
constexpr cl_uint kMaxPlatforms = 96;

// This is the process-wide device policy, and each reader takes a copy by value.
OclDevPolicy g_policy;

// Reads a whole text file into a NUL-terminated malloc'd buffer.
char* nnnInterpretCLFile(const char* file_name) {
  // Binary mode makes the end offset from ftell the byte count. The caller owns the result and
  // frees it with free.
  FILE* f = std::fopen(file_name, "rb");
  if (f == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ERROR: Failed to open file %s", file_name);
    return nullptr;
  }
  char* text = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) != 0) {
    ZLOG(ZEST_LOG_ERROR, "ERROR: Failed to seek file %s", file_name);
  } else if ((size = std::ftell(f)) <= 0) {
    ZLOG(ZEST_LOG_ERROR, "ERROR: Failed to check position on file %s", file_name);
  } else if ((text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1))) == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ERROR: Failed to allocate memory for file %s", file_name);
  } else {
    std::rewind(f);
    if (std::fread(text, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      ZLOG(ZEST_LOG_ERROR, "ERROR: Failed to read file %s", file_name);
      std::free(text);
      text = nullptr;
    } else {
      text[size] = '\0';
    }
  }
  std::fclose(f);
  return text;
}

// Logs a failed build's log (at most `limit` bytes).
void log_build_log(cl_program program, cl_device_id device, size_t limit) {
  // calloc zeroes limit + 1 bytes while only limit bytes are offered to the query, so the text
  // ends in NUL. Under the OpenCL rules, a log longer than limit makes the query fail, and its
  // error code is logged instead.
  char* log = static_cast<char*>(std::calloc(limit + 1, 1));
  if (log == nullptr) return;
  const cl_int st = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, limit, log, nullptr);
  if (st != CL_SUCCESS) {
    nnn_ocl_errcode(st);
  } else {
    ZLOG(ZEST_LOG_INFO, "%s", log);
  }
  std::free(log);
}

// Copies a string query result so it is always terminated.
bool query_platform_vendor(cl_platform_id platform, char (&vendor)[256]) {
  std::memset(vendor, 0, sizeof vendor);
  // Offering one byte less than the buffer keeps the final byte zero even when the vendor name
  // fills it.
  const cl_int st = clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof vendor - 1, vendor, nullptr);
  vendor[sizeof vendor - 1] = '\0';
  return st == CL_SUCCESS;
}

}  // namespace

// ---- Policy and model table ------------------------------------------------------------

void nnn_ocl_set_dev_policy(const OclDevPolicy& policy) { g_policy = policy; }
OclDevPolicy nnn_ocl_dev_policy() { return g_policy; }

// A version string must match an entry in full under strcmp, and several entries share one model
// number. Without an exact match the vendor name is tried. A result of 0 means unrecognised, which
// cl_device_usable and Init handle through the policy.
int recognise_gpu_model(const char* version, const char* vendor) {
  static const struct {
    const char* version;
    int model;
  } kVersions[] = {
      {"OpenCL 2.0 Adreno(TM) 505", 1},  {"OpenCL 2.0 Adreno(TM) 512", 4}, {"OpenCL 2.0 Adreno(TM) 509", 4},
      {"OpenCL 2.0 Adreno(TM) 510", 4},  {"OpenCL 2.0 Adreno(TM) 530", 5}, {"OpenCL 2.0 Adreno(TM) 612", 6},
      {"OpenCL 2.0 Adreno(TM) 615", 7},  {"OpenCL 2.0 Adreno(TM) 616", 7}, {"OpenCL 2.0 Adreno(TM) 630", 9},
      {"OpenCL 2.0 Adreno(TM) 640", 10}, {"OpenCL 1.2 CUDA", 13},
  };
  if (version != nullptr) {
    for (const auto& v : kVersions) {
      if (std::strcmp(version, v.version) == 0) return v.model;
    }
  }
  if (vendor != nullptr) {
    if (std::strcmp(vendor, "ARM") == 0) return 11;
    if (std::strcmp(vendor, "Imagination Technologies") == 0) return 12;
  }
  return 0;
}

// Lists the models whose program name comes from gpu_type_names. Model 5 is returned by
// recognise_gpu_model but is absent here, so Init's built-in path refuses it.
bool gpu_model_has_program(int model) {
  switch (model) {
    case 1:
    case 4:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return true;
    default:
      return false;
  }
}

// ---- Construction and teardown -------------------------------------------------------------

nnnOCLMgr_t::nnnOCLMgr_t() { maxWorkItemSizes[0] = maxWorkItemSizes[1] = maxWorkItemSizes[2] = 0; }

// Releasing in the destructor means a manager dropped without cl_uninit still frees its OpenCL
// objects.
nnnOCLMgr_t::~nnnOCLMgr_t() { Uninit(); }

// Always returns true. The queue, context and program are reset to null and the kernel map is
// emptied, so a later call does not release these again.
bool nnnOCLMgr_t::Uninit() {
  ClearImagePool();
  for (auto& entry : kernels) {
    if (entry.second.event != nullptr) clReleaseEvent(entry.second.event);
    if (entry.second.kernel != nullptr) clReleaseKernel(entry.second.kernel);
  }
  kernels.clear();
  // The run list's copies share the map's kernels; their events are their own.
  ClearRunList();
  if (queue != nullptr) {
    // clFinish waits for every queued command before the queue is released.
    clFinish(queue);
    clReleaseCommandQueue(queue);
    queue = nullptr;
  }
  if (context != nullptr) {
    clReleaseContext(context);
    context = nullptr;
  }
  if (program != nullptr) {
    clReleaseProgram(program);
    program = nullptr;
  }
  return true;
}

// ---- Init ----------------------------------------------------------------------------------

bool nnnOCLMgr_t::Init(bool profiling, bool tune, bool build_from_source, bool save_binary) {
  // A second Init (an engine initialised anew without teardown) replaces
  // what the first one made instead of leaking it.
  if (context != nullptr || queue != nullptr || program != nullptr || !kernels.empty()) Uninit();
  // Both flags are stored before any step that can fail, so they hold the new values even when
  // Init returns false.
  bProfiling = profiling;
  bTune = tune;

  cl_platform_id platforms[kMaxPlatforms];
  cl_uint platform_count = 0;
  {
    timeProfier timer("------Get Platform------");
    // No ICD or no vendor reports an error and leaves the count alone.
    if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS) platform_count = 0;
    ZLOG(ZEST_LOG_DEBUG, "platform mum:%d", static_cast<int>(platform_count));
    if (platform_count == 0 || platform_count > kMaxPlatforms) return false;
    if (clGetPlatformIDs(platform_count, platforms, nullptr) != CL_SUCCESS) return false;
  }

  // Rewritten by each call of the selection callback, then passed to recognise_gpu_model for its
  // vendor fallback.
  char vendor[256] = {0};
  cl_device_id found = nullptr;
  int chosen = -1;
  {
    timeProfier timer("------Get DeviceID------");
    const OclDevPolicy policy = g_policy;
    // The callback receives a platform index and whether to ask for GPUs only or for any device
    // type. It takes at most one device per platform and stores it in found on success.
    chosen = select_platform_device(
        static_cast<int>(platform_count), policy.accept_any_device_type, [&](int i, bool want_gpu) {
          if (!query_platform_vendor(platforms[i], vendor)) {
            ZLOG(ZEST_LOG_DEBUG, "clGetPlatformInfo error [CL_PLATFORM_NAME]");
          } else {
            ZLOG(ZEST_LOG_DEBUG, "CL_PLATFORM_NAME: %s", vendor);
          }
          cl_device_id d = nullptr;
          const cl_device_type type = want_gpu ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_ALL;
          if (clGetDeviceIDs(platforms[i], type, 1, &d, nullptr) != CL_SUCCESS || d == nullptr) return false;
          found = d;
          return true;
        });
    if (chosen < 0) {
      ZLOG(ZEST_LOG_ERROR, "[Info]No Required Hardware to run OpenCL!!!!!!!");
      return false;
    }
  }

  {
    timeProfier timer("------Get DeviceInfo------");
    // The query is offered one byte less than the buffer, so the version string stays terminated.
    char version[2048] = {0};
    if (clGetDeviceInfo(found, CL_DEVICE_VERSION, sizeof version - 1, version, nullptr) != CL_SUCCESS) {
      ZLOG(ZEST_LOG_ERROR, "clGetDeviceInfo error [CL_DEVICE_VERSION]");
      return false;
    }
    gpuType = recognise_gpu_model(version, vendor);
    if (gpuType != 0) {
      ZLOG(ZEST_LOG_INFO, "CL_DEVICE_VERSION : %s GPU TYPE %d", version, gpuType);
    } else {
      ZLOG(ZEST_LOG_INFO, "CL_DEVICE_VERSION : %s", version);
    }
  }

  device = found;
  {
    timeProfier timer("----Create Context----");
    // Binds the context to the platform that supplied the chosen device; the property list ends
    // with 0.
    cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                          reinterpret_cast<cl_context_properties>(platforms[chosen]), 0};
    cl_int st = CL_SUCCESS;
    context = clCreateContext(properties, 1, &device, nullptr, nullptr, &st);
    if (context == nullptr) {
      ZLOG(ZEST_LOG_ERROR, "[error]cl context init failed!!");
      return false;
    }
  }
  {
    timeProfier timer("----Create command queue----");
    cl_int st = CL_SUCCESS;
    // Profiling is enabled on the queue only when requested, so event timing is available only
    // then.
    queue = clCreateCommandQueue(context, device, bProfiling ? CL_QUEUE_PROFILING_ENABLE : 0, &st);
    if (queue == nullptr) {
      ZLOG(ZEST_LOG_ERROR, "[error]cl cmdqueue %d init failed!!", 0);
      return false;
    }
  }
  // A failure here is logged but not fatal. maxWorkItemSizes then keep their earlier values, which
  // are zeros from the constructor on a first Init.
  if (clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof maxWorkItemSizes, maxWorkItemSizes,
                      nullptr) != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "clGetDeviceInfo error [CL_DEVICE_MAX_WORK_ITEM_SIZES]");
  }

  // Unlisted models keep this default name. A listed model uses its gpu_type_names entry followed
  // by AllKernel, truncated to 63 characters.
  char program_name[64] = "UnknownAllKernel";
  if (gpu_model_has_program(gpuType)) {
    std::snprintf(program_name, sizeof program_name, "%sAllKernel", gpu_type_names[gpuType]);
  }

  timeProfier timer("----build kernel----");
  if (build_from_source) {
    // Reads AllKernel.cl from the working directory; only this path can save the built binary.
    program = BuildProgramFromFile("AllKernel.cl", kBuildOptions, program_name, save_binary);
  } else {
    const OclDevPolicy policy = g_policy;
    // The built-in source is built only for listed models, or for an unrecognised device (0) when
    // the policy accepts it.
    if (!gpu_model_has_program(gpuType) && !(gpuType == 0 && policy.treat_unrecognised_as_supported)) {
      ZLOG(ZEST_LOG_WARNING, "BuildProgramFromBin Wrong gpuType = %d", gpuType);
      return false;
    }
    // Every model's program is our one source, built here for the device.
    const char* source = policy.source_override ? policy.source_override : kAllKernelSource;
    program = BuildProgramFromString(source, kBuildOptions, program_name);
  }
  if (program == nullptr) {
    ZLOG(ZEST_LOG_WARNING, "BuildProgramFromFile/BuildProgramFromBin Wrong");
    return false;
  }
  return true;
}

// ---- Program builders ----------------------------------------------------------------------

cl_program nnnOCLMgr_t::BuildProgramFromBin(const char* bin, int length, const char* options) {
  // Loads a prebuilt binary for the single device and builds it. load_status holds that binary's
  // own status and is logged together with st when creation fails.
  if (bin == nullptr || length <= 0) return nullptr;
  ZLOG(ZEST_LOG_INFO, "--DeviceID:--%d", static_cast<int>(reinterpret_cast<intptr_t>(device)));
  const size_t size = static_cast<size_t>(length);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(bin);
  cl_int load_status = CL_SUCCESS;
  cl_int st = CL_SUCCESS;
  cl_program p = clCreateProgramWithBinary(context, 1, &device, &size, &bytes, &load_status, &st);
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "ERROR:dodOCLBuildProgramFromBin Binary_status= %d", load_status);
    nnn_ocl_errcode(load_status);
    nnn_ocl_errcode(st);
    // A partly created program is released before nullptr is returned, as on every failure path in
    // these builders.
    if (p != nullptr) clReleaseProgram(p);
    return nullptr;
  }
  st = clBuildProgram(p, 1, &device, options, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[Error] failed to build program...");
    nnn_ocl_errcode(st);
    log_build_log(p, device, 100000);
    clReleaseProgram(p);
    return nullptr;
  }
  return p;
}

// The source text is freed on every path once it has been read. The binary is saved only after a
// successful build, and SaveCLBin's result does not affect the returned program.
cl_program nnnOCLMgr_t::BuildProgramFromFile(const char* file_name, const char* options, char* program_name,
                                             bool save_binary) {
  if (file_name == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "BuildProgramFromFile fileName is null");
    return nullptr;
  }
  char* text = nnnInterpretCLFile(file_name);
  if (text == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "[Error]failed to interpret cl functions in file %s!!", file_name);
    return nullptr;
  }
  const char* sources[] = {text};
  cl_int st = CL_SUCCESS;
  cl_program p = clCreateProgramWithSource(context, 1, sources, nullptr, &st);
  if (p == nullptr || st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[Error]failed to create program in file %s!!", file_name);
    if (p != nullptr) clReleaseProgram(p);
    std::free(text);
    return nullptr;
  }
  st = clBuildProgram(p, 1, &device, options, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[Error]failed to build program...in file %s", file_name);
    nnn_ocl_errcode(st);
    log_build_log(p, device, 100000);
    clReleaseProgram(p);
    std::free(text);
    return nullptr;
  }
  std::free(text);
  if (save_binary) SaveCLBin(p, program_name);
  return p;
}

// Builds from a caller-owned string that is not freed here. A null source gives nullptr before any
// OpenCL call.
cl_program nnnOCLMgr_t::BuildProgramFromString(const char* source, const char* options, char* program_name) {
  if (source == nullptr) return nullptr;
  const char* sources[] = {source};
  cl_int st = CL_SUCCESS;
  cl_program p = clCreateProgramWithSource(context, 1, sources, nullptr, &st);
  if (p == nullptr || st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[Error]failed to create program!!");
    if (p != nullptr) clReleaseProgram(p);
    return nullptr;
  }
  st = clBuildProgram(p, 1, &device, options, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[Error] %s failed to build program...", program_name ? program_name : "");
    nnn_ocl_errcode(st);
    log_build_log(p, device, 400000);
    clReleaseProgram(p);
    return nullptr;
  }
  return p;
}

// ---- Built program as a header of byte values --------------------------------------------------

int SaveCLBin(cl_program program, char* program_name) {
  // With the fixed directory, the path for the default name reads .//UnknownAllKernel64bit_bin.h.
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s64bit_bin.h", "./", program_name ? program_name : "");
  ZLOG(ZEST_LOG_INFO, "binary output file:%s", path);
  // The file is opened first, so a later failure leaves it truncated to empty.
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "Failed to open file %s, ErrorCode = %d", path, ERR_CL_FILE);
    return ERR_CL_FILE;
  }
  size_t size = 0;
  // One size_t suffices because the program is built for one device.
  cl_int st = clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr);
  if (st != CL_SUCCESS) {
    nnn_ocl_errcode(st);
    ZLOG(ZEST_LOG_ERROR, "cl kernel process failed ret = %d, ErrorCode = %d", st, ERR_CL_FILE);
    std::fclose(f);
    return ERR_CL_FILE;
  }
  // At least one byte is allocated, so a zero size still gives a non-null buffer to hand over.
  unsigned char* bytes = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (bytes == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "malloc failed ret = %d, ErrorCode = %d", 0, ERR_CL_MALLOC);
    std::fclose(f);
    return ERR_CL_MALLOC;
  }
  // CL_PROGRAM_BINARIES takes an array of pointers to caller buffers. Here that array is the
  // single pointer bytes, hence its address and a pointer's size.
  st = clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof bytes, &bytes, nullptr);
  if (st != CL_SUCCESS) {
    nnn_ocl_errcode(st);
    ZLOG(ZEST_LOG_ERROR, "cl kernel process failed ret = %d, ErrorCode = %d", st, ERR_CL_FILE);
    std::free(bytes);
    std::fclose(f);
    return ERR_CL_FILE;
  }
  write_cl_bin_header(f, program_name ? program_name : "", bytes, size);
  std::free(bytes);
  std::fclose(f);
  return 0;
}

// Writes an include guard and a static char array named after the program, with CRLF line ends.
void write_cl_bin_header(FILE* f, const char* name, const unsigned char* bytes, size_t size) {
  std::fprintf(f, "#ifndef __%s_bin_H__\r\n #define __%s_bin_H__\r\n static const char %sBin[] = \r\n {\r\n",
               name, name, name);
  // Each byte is written as a decimal of width 3 followed by a comma, including the last byte.
  for (size_t i = 0; i < size; ++i) {
    // The first line carries 17 values, every later one 16.
    std::fprintf(f, (i != 0 && i % 16 == 0) ? "%3d,\r\n" : "%3d,", bytes[i]);
  }
  std::fprintf(f, "\r\n");
  std::fprintf(f, "};\r\n\n#endif\r\n");
}
