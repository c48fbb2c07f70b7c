// The parts of the OpenCL manager that need no device: model names, error
// names, the image pool, default work sizes and the tuned-table lookup.
#include <climits>
#include <cstdio>
#include <cstring>

#include "ocl_mgr.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");

const char* const gpu_type_names[OCL_GPU_TYPE_COUNT] = {
    "Unkown",    "Adreno505", "Adreno509", "Adreno510", "Adreno512",
    "Adreno530", "Adreno612", "Adreno615", "Adreno616", "Adreno630",
    "Adreno640", "ArmXXX",    "ImaginationXXX", "Nvidia", "AMD",
};

namespace {

const char* const kErrNames0[] = {
    "CL_SUCCESS",
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
};

const char* const kErrNames30[] = {
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_PROPERTY",
    "CL_INVALID_IMAGE_DESCRIPTOR",
    "CL_INVALID_COMPILER_OPTIONS",
    "CL_INVALID_LINKER_OPTIONS",
    "CL_INVALID_DEVICE_PARTITION_COUNT",
};

}  // namespace

const char* nnn_ocl_errstr(cl_int status) {
  if (status <= 0 && status >= -12) return kErrNames0[-status];
  if (status <= -30 && status >= -68) return kErrNames30[-30 - status];
  return "Unknown CL error";
}

void nnn_ocl_errcode(cl_int status) { ZLOG(ZEST_LOG_ERROR, "%s", nnn_ocl_errstr(status)); }

bool nnnOCLMgr_t::IsSupportedGpu() const {
  switch (gpuType) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 9: case 10: case 13:
      return true;
    default:
      return false;
  }
}

bool nnnOCLMgr_t::IsAdrenoGpu() const {
  return (gpuType >= 1 && gpuType <= 7) || gpuType == 9 || gpuType == 10;
}

// ---- Image pool -----------------------------------------------------------------

bool nnnOCLMgr_t::PushImagePool(cl_mem image, int width, int height) {
  if (image == nullptr || width < 1 || height < 1) return false;
  const uint32_t key = ocl_image_key(width, height);
  // An image handed back twice would go to two tensors at once.
  const auto same = imagePool.equal_range(key);
  for (auto it = same.first; it != same.second; ++it) {
    if (it->second == image) return true;
  }
  // multimap::insert places an equal key after the ones already there.
  imagePool.insert(std::make_pair(key, image));
  return true;
}

void nnnOCLMgr_t::RecycleImage(cl_mem image, int width, int height) {
  // An image the pool cannot key would otherwise never be released.
  if (!PushImagePool(image, width, height) && image != nullptr) ReleaseMemObject(image);
}

cl_mem nnnOCLMgr_t::PopImagePool(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  const uint32_t key = ocl_image_key(width, height);
  // The first of equal keys is the one pooled longest.
  auto it = imagePool.lower_bound(key);
  if (it == imagePool.end() || it->first != key) return nullptr;
  cl_mem image = it->second;
  imagePool.erase(it);
  return image;
}

void nnnOCLMgr_t::ListImagePool(std::vector<oclImageInfo>& out) {
  for (const auto& entry : imagePool) {
    out.push_back({static_cast<int>(entry.first & 0xFFFFu), static_cast<int>(entry.first >> 16),
                   entry.second});
  }
}

void nnnOCLMgr_t::ClearImagePool() {
  for (auto& entry : imagePool) {
    if (entry.second != nullptr) ReleaseMemObject(entry.second);
  }
  imagePool.clear();
}

// ---- Work sizes and tuned tables ----------------------------------------------------

namespace {

// n / (its smallest prime factor); 1 for a prime.
int64_t largest_proper_divisor(int64_t n) {
  for (int64_t p = 2; p * p <= n; ++p) {
    if (n % p == 0) return n / p;
  }
  return 1;
}

}  // namespace

void nnnOCLMgr_t::SetDefaultLocalSize(oclKernelInfo* info) {
  if (info == nullptr) return;
  // Sizes come from the operators and may be absurd (0, or negative as
  // int32). Products are compared in double, which is exact below 2^53 and
  // keeps the sign; a size stops doubling once past the int32 range, which
  // only a global size of 0 stays divisible by.
  int64_t g[3], l[3];
  for (int i = 0; i < 3; ++i) {
    g[i] = static_cast<int32_t>(info->globalSize[i]);
    l[i] = (g[i] % 2 != 0) ? g[i] : 2;
  }
  auto product_with = [&l](int d, int64_t v) {
    double p = 1.0;
    for (int o = 0; o < 3; ++o) p *= static_cast<double>(o == d ? v : l[o]);
    return p;
  };
  const double m = info->maxGroupSize;
  if (product_with(-1, 0) < m) {
    for (int d = 0; d < 3; ++d) {
      while (l[d] <= INT32_MAX) {
        const int64_t next = 2 * l[d];
        if (g[d] % next != 0 || product_with(d, next) >= m) break;
        l[d] = next;
      }
    }
  } else {
    // Odd global sizes start at themselves and can make a group larger than
    // the device allows, which every enqueue would refuse. Shrink the largest
    // odd factor to its largest proper divisor (still dividing its global
    // size) until the group fits; the even start values of 2 go last.
    while (product_with(-1, 0) > m) {
      int pick = -1;
      for (int d = 0; d < 3; ++d) {
        if (l[d] > 1 && l[d] % 2 != 0 && (pick < 0 || l[d] > l[pick])) pick = d;
      }
      if (pick >= 0) {
        l[pick] = largest_proper_divisor(l[pick]);
        continue;
      }
      for (int d = 0; d < 3 && pick < 0; ++d) {
        if (l[d] > 1) pick = d;
      }
      if (pick < 0) break;
      l[pick] = 1;
    }
  }
  for (int i = 0; i < 3; ++i) info->localSize[i] = static_cast<size_t>(l[i]);
}

bool nnnOCLMgr_t::LoadKernelsGroupSize(oclGroupTuneInfo* table, int count) {
  if (table == nullptr || count < 1) return false;
  const size_t n = runList.size();
  const char* gpu_name =
      (gpuType >= 0 && gpuType < OCL_GPU_TYPE_COUNT) ? gpu_type_names[gpuType] : nullptr;
  if (gpu_name == nullptr) return false;
  const oclGroupTuneInfo* entry = nullptr;
  for (int i = 0; i < count; ++i) {
    const oclGroupTuneInfo& e = table[i];
    // An entry cannot describe more rows than it has.
    if (e.gpuName == nullptr || e.count < 0 || e.count > 1024) continue;
    if (static_cast<size_t>(e.count) != n) continue;
    if (std::strcmp(e.gpuName, gpu_name) != 0) continue;
    entry = &e;
    break;
  }
  if (entry == nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    const char* name = entry->items[i].layerName;
    if (name == nullptr || runList[i].layerName != name) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    runList[i].localSize[0] = static_cast<size_t>(static_cast<int64_t>(entry->items[i].lx));
    runList[i].localSize[1] = static_cast<size_t>(static_cast<int64_t>(entry->items[i].ly));
    runList[i].localSize[2] = static_cast<size_t>(static_cast<int64_t>(entry->items[i].lz));
  }
  ZLOG(ZEST_LOG_INFO, "Load Kernels Group Size Successfully!");
  return true;
}

bool nnnOCLMgr_t::SetKernelsLocalSize(const size_t (*sizes)[3]) {
  if (sizes == nullptr) return false;
  for (size_t i = 0; i < runList.size(); ++i) {
    for (int d = 0; d < 3; ++d) runList[i].localSize[d] = sizes[i][d];
  }
  return true;
}

bool nnnOCLMgr_t::SaveBufferToFile(const char* path, const uint8_t* data, int size) {
  if (path == nullptr || (data == nullptr && size > 0) || size < 0) return false;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const size_t written = size > 0 ? std::fwrite(data, 1, static_cast<size_t>(size), f) : 0;
  const bool closed = std::fclose(f) == 0;
  return closed && written == static_cast<size_t>(size);
}
