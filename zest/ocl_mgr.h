// The OpenCL manager of one workspace: device, context, the one in-order
// queue, the program, per-layer kernel records, the recorded run list and the
// pool of free images. A build without the GPU backend links a manager whose
// Init fails and whose memory operations fail cleanly.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// GPU models; the names are those of gpu_type_names.
typedef int oclGpuType;
constexpr int OCL_GPU_TYPE_COUNT = 15;
extern const char* const gpu_type_names[OCL_GPU_TYPE_COUNT];

// Free images by size: key = width + height * 65536. Equal keys keep their
// insertion order.
typedef std::multimap<uint32_t, cl_mem> oclImagePool;

inline uint32_t ocl_image_key(int width, int height) {
  return static_cast<uint32_t>(width) + static_cast<uint32_t>(height) * 65536u;
}

// One kernel launch.
struct oclKernelInfo {
  cl_kernel kernel = nullptr;  // shared between the map record and its run-list copies
  cl_event event = nullptr;
  size_t localSize[3] = {0, 0, 0};
  size_t globalSize[3] = {0, 0, 0};
  int workDim = 0;
  int maxGroupSize = 0;
  std::string layerName;
};

// One tuned local size per run-list position.
struct oclGroupTuneItem {
  const char* layerName;
  int lx, ly, lz;
};

// Tuned local sizes of one network on one GPU model, compiled into the
// network data.
struct oclGroupTuneInfo {
  const char* gpuName;  // NULL in an empty entry
  int count;            // rows in use; 0 in an empty entry
  oclGroupTuneItem items[1024];
};

struct oclImageInfo {
  int width;
  int height;
  cl_mem image;
};

class nnnOCLMgr_t {
 public:
  oclImagePool imagePool;
  oclGpuType gpuType = 0;
  cl_device_id device = nullptr;
  size_t maxWorkItemSizes[3];  // filled by Init
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  bool bProfiling = false;
  bool bTune = false;
  // Looked up by a layer's const char* name on every per-op call: the
  // comparator spares building a string for it.
  std::map<std::string, oclKernelInfo, std::less<>> kernels;
  std::vector<oclKernelInfo> runList;

  nnnOCLMgr_t();
  ~nnnOCLMgr_t();
  nnnOCLMgr_t(const nnnOCLMgr_t&) = delete;
  nnnOCLMgr_t& operator=(const nnnOCLMgr_t&) = delete;

  // ---- Device and program ---------------------------------------------------
  bool Init(bool profiling, bool tune, bool build_from_source, bool save_binary);
  bool Uninit();
  int GetGpuType() const { return gpuType; }
  bool IsSupportedGpu() const;
  bool IsAdrenoGpu() const;
  bool GetPlatformInfo();
  cl_program BuildProgramFromBin(const char* bin, int length, const char* options);
  cl_program BuildProgramFromFile(const char* file_name, const char* options,
                                  char* program_name, bool save_binary);
  cl_program BuildProgramFromString(const char* source, const char* options,
                                    char* program_name);

  // ---- Memory objects and image pool ------------------------------------------
  cl_mem CreateBuffer(int size, cl_mem_flags flags);
  bool ReadBuffer(cl_mem buffer, void* dst, int size);
  bool WriteBuffer(cl_mem buffer, void* src, int size, int offset);
  bool CopyBuffer(int size, cl_mem src, cl_mem dst, size_t offset);
  cl_mem CreateImage(int width, int height, cl_mem_flags flags, void* host_data, bool reuse);
  void RecycleImage(cl_mem image, int width, int height);
  bool ReadImage(cl_mem image, void* dst, int width, int height);
  bool WriteImage(cl_mem image, void* src, int width, int height);
  bool CopyImage(int width, int height, cl_mem src, cl_mem dst, size_t offset);
  cl_int ReleaseMemObject(cl_mem obj);
  bool Finish();
  bool PushImagePool(cl_mem image, int width, int height);
  cl_mem PopImagePool(int width, int height);
  void ListImagePool(std::vector<oclImageInfo>& out);
  void ClearImagePool();

  // ---- Kernel records, run list, work sizes -------------------------------------
  int GetKernelWorkGroupSize(cl_kernel kernel);
  void SetDefaultLocalSize(oclKernelInfo* info);
  bool RunKernels();
  // Empties the run list, releasing the events profiled replays left in it.
  void ClearRunList();
  bool LoadKernelsGroupSize(oclGroupTuneInfo* table, int count);
  bool TuneKernelsGroupSize();
  bool SetKernelsLocalSize(const size_t (*sizes)[3]);
  bool SaveBufferToFile(const char* path, const uint8_t* data, int size);
};

// OpenCL error name of a status, and an ERROR line carrying it.
const char* nnn_ocl_errstr(cl_int status);
void nnn_ocl_errcode(cl_int status);
// Writes a built program as a header of byte values; 0 or an error code.
int SaveCLBin(cl_program program, char* program_name);
