// Diagnostic dump of the OpenCL platforms and of the first default device.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "ocl_mgr.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");

namespace {

// One scratch buffer of this size serves every platform and device query in turn; each query is
// offered one byte less than the buffer, so the zeroed last byte always ends a text result.
constexpr size_t kScratchBytes = 16 * 1024;

// How the raw bytes of a query result are read back: kText as a terminated string, kUint and kBool
// as a cl_uint, kUlong as a cl_ulong, kSize as one size_t and kSizes as up to three size_t values.
enum class InfoKind { kText, kUint, kUlong, kSize, kBool, kSizes };

struct DeviceProperty {
  cl_device_info id;
  const char* name;
  InfoKind kind;
};

// Logged in this order for the chosen device. A row's kind must match the width the query returns,
// or the memcpy in log_device_property reads too few or too many bytes.
const DeviceProperty kDeviceProperties[] = {
    {CL_DEVICE_TYPE, "CL_DEVICE_TYPE", InfoKind::kUlong},
    {CL_DEVICE_VENDOR_ID, "CL_DEVICE_VENDOR_ID", InfoKind::kUint},
    {CL_DEVICE_MAX_COMPUTE_UNITS, "CL_DEVICE_MAX_COMPUTE_UNITS", InfoKind::kUint},
    {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS", InfoKind::kUint},
    {CL_DEVICE_MAX_WORK_ITEM_SIZES, "CL_DEVICE_MAX_WORK_ITEM_SIZES", InfoKind::kSizes},
    {CL_DEVICE_MAX_WORK_GROUP_SIZE, "CL_DEVICE_MAX_WORK_GROUP_SIZE", InfoKind::kSize},
    {CL_DEVICE_MAX_CLOCK_FREQUENCY, "CL_DEVICE_MAX_CLOCK_FREQUENCY", InfoKind::kUint},
    {CL_DEVICE_ADDRESS_BITS, "CL_DEVICE_ADDRESS_BITS", InfoKind::kUint},
    {CL_DEVICE_MAX_MEM_ALLOC_SIZE, "CL_DEVICE_MAX_MEM_ALLOC_SIZE", InfoKind::kUlong},
    {CL_DEVICE_IMAGE_SUPPORT, "CL_DEVICE_IMAGE_SUPPORT", InfoKind::kBool},
    {CL_DEVICE_MAX_READ_IMAGE_ARGS, "CL_DEVICE_MAX_READ_IMAGE_ARGS", InfoKind::kUint},
    {CL_DEVICE_MAX_WRITE_IMAGE_ARGS, "CL_DEVICE_MAX_WRITE_IMAGE_ARGS", InfoKind::kUint},
    {CL_DEVICE_IMAGE2D_MAX_WIDTH, "CL_DEVICE_IMAGE2D_MAX_WIDTH", InfoKind::kSize},
    {CL_DEVICE_IMAGE2D_MAX_HEIGHT, "CL_DEVICE_IMAGE2D_MAX_HEIGHT", InfoKind::kSize},
    {CL_DEVICE_IMAGE3D_MAX_WIDTH, "CL_DEVICE_IMAGE3D_MAX_WIDTH", InfoKind::kSize},
    {CL_DEVICE_IMAGE3D_MAX_HEIGHT, "CL_DEVICE_IMAGE3D_MAX_HEIGHT", InfoKind::kSize},
    {CL_DEVICE_IMAGE3D_MAX_DEPTH, "CL_DEVICE_IMAGE3D_MAX_DEPTH", InfoKind::kSize},
    {CL_DEVICE_MAX_SAMPLERS, "CL_DEVICE_MAX_SAMPLERS", InfoKind::kUint},
    {CL_DEVICE_MAX_PARAMETER_SIZE, "CL_DEVICE_MAX_PARAMETER_SIZE", InfoKind::kSize},
    {CL_DEVICE_MEM_BASE_ADDR_ALIGN, "CL_DEVICE_MEM_BASE_ADDR_ALIGN", InfoKind::kUint},
    {CL_DEVICE_GLOBAL_MEM_CACHE_TYPE, "CL_DEVICE_GLOBAL_MEM_CACHE_TYPE", InfoKind::kUint},
    {CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, "CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE", InfoKind::kUint},
    {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, "CL_DEVICE_GLOBAL_MEM_CACHE_SIZE", InfoKind::kUlong},
    {CL_DEVICE_GLOBAL_MEM_SIZE, "CL_DEVICE_GLOBAL_MEM_SIZE", InfoKind::kUlong},
    {CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, "CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE", InfoKind::kUlong},
    {CL_DEVICE_MAX_CONSTANT_ARGS, "CL_DEVICE_MAX_CONSTANT_ARGS", InfoKind::kUint},
    {CL_DEVICE_LOCAL_MEM_TYPE, "CL_DEVICE_LOCAL_MEM_TYPE", InfoKind::kUint},
    {CL_DEVICE_LOCAL_MEM_SIZE, "CL_DEVICE_LOCAL_MEM_SIZE", InfoKind::kUlong},
    {CL_DEVICE_HOST_UNIFIED_MEMORY, "CL_DEVICE_HOST_UNIFIED_MEMORY", InfoKind::kBool},
    {CL_DEVICE_PROFILING_TIMER_RESOLUTION, "CL_DEVICE_PROFILING_TIMER_RESOLUTION", InfoKind::kSize},
    {CL_DEVICE_ENDIAN_LITTLE, "CL_DEVICE_ENDIAN_LITTLE", InfoKind::kBool},
    {CL_DEVICE_AVAILABLE, "CL_DEVICE_AVAILABLE", InfoKind::kBool},
    {CL_DEVICE_COMPILER_AVAILABLE, "CL_DEVICE_COMPILER_AVAILABLE", InfoKind::kBool},
    {CL_DEVICE_EXECUTION_CAPABILITIES, "CL_DEVICE_EXECUTION_CAPABILITIES", InfoKind::kUlong},
    {CL_DEVICE_QUEUE_PROPERTIES, "CL_DEVICE_QUEUE_PROPERTIES", InfoKind::kUlong},
    {CL_DEVICE_NAME, "CL_DEVICE_NAME", InfoKind::kText},
    {CL_DEVICE_VENDOR, "CL_DEVICE_VENDOR", InfoKind::kText},
    {CL_DRIVER_VERSION, "CL_DRIVER_VERSION", InfoKind::kText},
    {CL_DEVICE_PROFILE, "CL_DEVICE_PROFILE", InfoKind::kText},
    {CL_DEVICE_VERSION, "CL_DEVICE_VERSION", InfoKind::kText},
    {CL_DEVICE_OPENCL_C_VERSION, "CL_DEVICE_OPENCL_C_VERSION", InfoKind::kText},
    {CL_DEVICE_EXTENSIONS, "CL_DEVICE_EXTENSIONS", InfoKind::kText},
};

// Zeroes the scratch, queries one property into it and logs it decoded by its kind; a failed query
// is logged as an error and otherwise ignored, so the dump goes on with the next row.
void log_device_property(cl_device_id device, const DeviceProperty& p, char* scratch) {
  // Zeroing first keeps a text result terminated and leaves no bytes from the previous property
  // behind the new one.
  std::memset(scratch, 0, kScratchBytes);
  size_t got = 0;
  // got receives the byte count the query wrote; only the kSizes case reads it.
  if (clGetDeviceInfo(device, p.id, kScratchBytes - 1, scratch, &got) != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "clGetDeviceInfo error [%s]", p.name);
    return;
  }
  switch (p.kind) {
    case InfoKind::kText:
      ZLOG(ZEST_LOG_INFO, "%s: %s", p.name, scratch);
      break;
    case InfoKind::kUint:
    case InfoKind::kBool: {
      cl_uint v = 0;
      std::memcpy(&v, scratch, sizeof v);
      ZLOG(ZEST_LOG_INFO, "%s: %u", p.name, v);
      break;
    }
    case InfoKind::kUlong: {
      cl_ulong v = 0;
      std::memcpy(&v, scratch, sizeof v);
      ZLOG(ZEST_LOG_INFO, "%s: %" PRIu64, p.name, static_cast<uint64_t>(v));
      break;
    }
    case InfoKind::kSize: {
      size_t v = 0;
      std::memcpy(&v, scratch, sizeof v);
      ZLOG(ZEST_LOG_INFO, "%s: %zu", p.name, v);
      break;
    }
    case InfoKind::kSizes:
      // Logs whole size_t entries only, and at most three. With 8-byte size_t and got = 24 it logs
      // [0], [1] and [2]; with got = 16 it logs [0] and [1].
      for (size_t i = 0; i + sizeof(size_t) <= got && i < 3 * sizeof(size_t); i += sizeof(size_t)) {
        size_t v = 0;
        std::memcpy(&v, scratch + i, sizeof v);
        ZLOG(ZEST_LOG_INFO, "%s[%zu]: %zu", p.name, i / sizeof(size_t), v);
      }
      break;
  }
}

}  // namespace

// Logs each platform's text properties, then every device property of the first default device
// found. Failed queries are only logged; false comes back only when the scratch buffer cannot be
// allocated.
bool nnnOCLMgr_t::GetPlatformInfo() {
  ZLOG(ZEST_LOG_INFO, "Get platform Info:");
  cl_uint count = 0;
  // The first call asks only for the count; a failure is treated as no platforms.
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS) count = 0;
  ZLOG(ZEST_LOG_INFO, "platformNum:%d", static_cast<int>(count));
  // Clamped to the size of the fixed platforms array below, so platforms past the 96th are counted
  // in the log but never dumped.
  if (count > 96) count = 96;
  char* scratch = static_cast<char*>(std::malloc(kScratchBytes));
  if (scratch == nullptr) {
    ZLOG(ZEST_LOG_INFO, "malloc failed");
    return false;
  }
  cl_platform_id platforms[96];
  // If the second call fails, count drops to zero and both loops below are skipped.
  if (count > 0 && clGetPlatformIDs(count, platforms, nullptr) != CL_SUCCESS) count = 0;
  static const struct {
    cl_platform_info id;
    const char* name;
  } kPlatformProperties[] = {
      {CL_PLATFORM_VERSION, "CL_PLATFORM_VERSION"},       {CL_PLATFORM_NAME, "CL_PLATFORM_NAME"},
      {CL_PLATFORM_PROFILE, "CL_PLATFORM_PROFILE"},       {CL_PLATFORM_VENDOR, "CL_PLATFORM_VENDOR"},
      {CL_PLATFORM_EXTENSIONS, "CL_PLATFORM_EXTENSIONS"},
  };
  // Each of the five properties is queried for each platform; one failure does not stop the rest.
  for (cl_uint i = 0; i < count; ++i) {
    for (const auto& p : kPlatformProperties) {
      std::memset(scratch, 0, kScratchBytes);
      if (clGetPlatformInfo(platforms[i], p.id, kScratchBytes - 1, scratch, nullptr) != CL_SUCCESS) {
        ZLOG(ZEST_LOG_ERROR, "clGetPlatformInfo error [%s]", p.name);
      } else {
        ZLOG(ZEST_LOG_INFO, "%s: %s", p.name, scratch);
      }
    }
  }
  // Platforms without a default device are skipped. The break ends the loop after the first device
  // is dumped, so at most one device is logged.
  for (cl_uint i = 0; i < count; ++i) {
    cl_device_id device_id = nullptr;
    if (clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_DEFAULT, 1, &device_id, nullptr) != CL_SUCCESS ||
        device_id == nullptr)
      continue;
    for (const DeviceProperty& p : kDeviceProperties) log_device_property(device_id, p, scratch);
    break;
  }
  std::free(scratch);
  return true;
}
