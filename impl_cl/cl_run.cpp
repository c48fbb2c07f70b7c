// Replay of the recorded run list, the kernels' work-group limits and the
// local-size tuning that prints a table for the network data.
#include <climits>
#include <cstdio>

#include "ocl_mgr.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");

namespace {

// Nulls the field after releasing it, so a second call on the same field does nothing.
void release_event(cl_event& event) {
  if (event != nullptr) {
    clReleaseEvent(event);
    event = nullptr;
  }
}

}  // namespace

// Returns the kernel's work-group limit on this device, clamped to INT_MAX.
int nnnOCLMgr_t::GetKernelWorkGroupSize(cl_kernel kernel) {
  size_t size = 0;
  // A failed query gives the size every device allows.
  if (kernel == nullptr ||
      clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0) {
    return 1;
  }
  return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Each record's event is released before the records themselves are dropped.
void nnnOCLMgr_t::ClearRunList() {
  for (oclKernelInfo& record : runList) release_event(record.event);
  runList.clear();
}

// In tuning mode, tuning replaces the normal run. Otherwise each record is enqueued in list order
// with its stored sizes and no wait list; an event is kept only when profiling. The first failure
// returns false, and kernels already enqueued stay queued.
bool nnnOCLMgr_t::RunKernels() {
  if (bTune) return TuneKernelsGroupSize();
  for (oclKernelInfo& record : runList) {
    // An event of the previous frame is dropped before the field is reused.
    if (bProfiling) release_event(record.event);
    const cl_int st = clEnqueueNDRangeKernel(queue, record.kernel, static_cast<cl_uint>(record.workDim),
                                             nullptr, record.globalSize, record.localSize, 0, nullptr,
                                             bProfiling ? &record.event : nullptr);
    if (st != CL_SUCCESS) {
      ZLOG(ZEST_LOG_INFO, "****%s clEnqueueNDRangeKernel faield: ", record.layerName.c_str());
      ZLOG(ZEST_LOG_INFO, "global(%lu, %lu, %lu), local(%lu, %lu, %lu, max: %d)",
           static_cast<unsigned long>(record.globalSize[0]), static_cast<unsigned long>(record.globalSize[1]),
           static_cast<unsigned long>(record.globalSize[2]), static_cast<unsigned long>(record.localSize[0]),
           static_cast<unsigned long>(record.localSize[1]), static_cast<unsigned long>(record.localSize[2]),
           record.maxGroupSize);
      nnn_ocl_errcode(st);
      return false;
    }
  }
  return true;
}

// For each record, times every local size whose dimensions divide the global size, stay below the
// device's per-dimension limits and multiply to at most maxGroupSize. Each candidate runs to
// completion, and the fastest is written into record.localSize. With global (4,2,1), m = 4 and
// large limits, it tries (1,1,1), (1,2,1), (2,1,1), (2,2,1) and (4,1,1); (4,2,1) is skipped
// because 8 > 4.
bool nnnOCLMgr_t::TuneKernelsGroupSize() {
  const size_t n = runList.size();
  // With an empty list, only the heading is printed and none of the table.
  if (n < 1) {
    std::printf("Tuning Result:\n");
    return true;
  }
  // The timings come from profiling events; without them they are garbage.
  if (!bProfiling) {
    ZLOG(ZEST_LOG_WARNING, "tuning needs a profiling queue");
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    oclKernelInfo& record = runList[i];
    const int g[3] = {static_cast<int>(record.globalSize[0]), static_cast<int>(record.globalSize[1]),
                      static_cast<int>(record.globalSize[2])};
    const int m = record.maxGroupSize;
    std::printf("%d-%s:(%d,%d,%d): %d\n", static_cast<int>(i), record.layerName.c_str(), g[0], g[1], g[2], m);
    cl_ulong best = 0;
    bool first = true;
    for (int lx = 1; lx <= g[0]; ++lx) {
      for (int ly = 1; ly <= g[1]; ++ly) {
        for (int lz = 1; lz <= g[2]; ++lz) {
          if (g[0] % lx != 0 || g[1] % ly != 0 || g[2] % lz != 0) continue;
          if (static_cast<size_t>(lx) >= maxWorkItemSizes[0] ||
              static_cast<size_t>(ly) >= maxWorkItemSizes[1] ||
              static_cast<size_t>(lz) >= maxWorkItemSizes[2])
            continue;
          // The product is formed in long long, so large candidates cannot overflow before the
          // comparison.
          if (static_cast<long long>(lx) * ly * lz > m) continue;
          const size_t local[3] = {static_cast<size_t>(lx), static_cast<size_t>(ly), static_cast<size_t>(lz)};
          release_event(record.event);
          cl_int st = clEnqueueNDRangeKernel(queue, record.kernel, static_cast<cl_uint>(record.workDim),
                                             nullptr, record.globalSize, local, 0, nullptr, &record.event);
          if (st != CL_SUCCESS) {
            ZLOG(ZEST_LOG_WARNING, "%s kernel enqueue failed, ocl_status = %d (%d, %d, %d)",
                 record.layerName.c_str(), st, lx, ly, lz);
            nnn_ocl_errcode(st);
            // The queue is drained before the next candidate, so a failed launch leaves nothing
            // pending.
            clFinish(queue);
            continue;
          }
          // Waiting for completion makes the event's start and end times available.
          clFinish(queue);
          cl_ulong start = 0, end = 0;
          st = clGetEventProfilingInfo(record.event, CL_PROFILING_COMMAND_START, sizeof start, &start,
                                       nullptr);
          if (st == CL_SUCCESS) {
            st = clGetEventProfilingInfo(record.event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
          }
          if (st != CL_SUCCESS) {
            nnn_ocl_errcode(st);
            continue;
          }
          // Profiling counters are in nanoseconds. If no candidate gives a timing, localSize keeps
          // its recorded value.
          const cl_ulong time = end - start;
          // (1, 1, 1) is tried first and taken unconditionally; ties keep the earlier one.
          if (first || time < best) {
            first = false;
            best = time;
            for (int d = 0; d < 3; ++d) record.localSize[d] = local[d];
          }
        }
      }
    }
  }
  std::printf("Tuning Result:\n");
  // The table gives the device type name, or an empty string when gpuType is out of range, then
  // the record count, then one {name,{x,y,z}} entry per record in list order.
  std::printf("{\n\"%s\",%d,\n{\n",
              (gpuType >= 0 && gpuType < OCL_GPU_TYPE_COUNT) ? gpu_type_names[gpuType] : "",
              static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    const oclKernelInfo& record = runList[i];
    std::printf("{\"%s\",{%d,%d,%d}}", record.layerName.c_str(), static_cast<int>(record.localSize[0]),
                static_cast<int>(record.localSize[1]), static_cast<int>(record.localSize[2]));
    if (i + 1 < n) {
      std::printf(",");
      // A newline follows the commas after entries 32, 64 and so on; entry 0 never gets one.
      if (i != 0 && i % 32 == 0) std::printf("\n");
    }
  }
  std::printf("\n}\n};\n");
  return true;
}
