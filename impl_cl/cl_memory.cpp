// The OpenCL manager's memory objects: buffers, RGBA half-float images (new
// or from the pool of released ones), transfers and copies.
#include "ocl_mgr.h"
#include "zest_log.h"

// Wraps the OpenCL calls of nnnOCLMgr_t on its context and queue: buffers, 2D RGBA half-float
// images, and transfers between them and the host. Each method refuses negative or zero sizes
// before any cast to size_t. On failure it logs, passes the status to nnn_ocl_errcode and returns
// nullptr or false. Reads block until the data has arrived, while writes and copies are only
// enqueued, so a host source must stay valid until Finish. CreateImage first draws read-write
// images of the requested size from the image pool.
ZEST_LOG_SOURCE("impl_cl/nnnOpenCL");

namespace {

// Four half-float channels make 8 bytes per texel, the factor in every row pitch below.
const cl_image_format kImageFormat = {CL_RGBA, CL_HALF_FLOAT};

// A negative size would reach OpenCL as a huge size_t.
cl_int size_status(int size) { return size < 0 ? CL_INVALID_VALUE : CL_SUCCESS; }

}  // namespace

cl_mem nnnOCLMgr_t::CreateBuffer(int size, cl_mem_flags flags) {
  cl_int st = size_status(size);
  cl_mem buffer = nullptr;
  if (st == CL_SUCCESS) buffer = clCreateBuffer(context, flags, static_cast<size_t>(size), nullptr, &st);
  if (buffer == nullptr || st != CL_SUCCESS) {
    // A null object with a success status still becomes an error code, so a failure is never
    // reported as CL_SUCCESS.
    if (st == CL_SUCCESS) st = CL_INVALID_CONTEXT;
    ZLOG(ZEST_LOG_ERROR, "failed to create buffer!! %d", st);
    nnn_ocl_errcode(st);
    return nullptr;
  }
  return buffer;
}

bool nnnOCLMgr_t::ReadBuffer(cl_mem buffer, void* dst, int size) {
  cl_int st = size_status(size);
  if (st == CL_SUCCESS) {
    // Blocking, so dst holds the data when this returns.
    st = clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, static_cast<size_t>(size), dst, 0, nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "Read Buffer failed! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

bool nnnOCLMgr_t::WriteBuffer(cl_mem buffer, void* src, int size, int offset) {
  // A negative offset is refused for the same reason as a negative size.
  cl_int st = offset < 0 ? CL_INVALID_VALUE : size_status(size);
  if (st == CL_SUCCESS) {
    // Non-blocking: src is read later, when the queue reaches the write.
    st = clEnqueueWriteBuffer(queue, buffer, CL_FALSE, static_cast<size_t>(offset), static_cast<size_t>(size),
                              src, 0, nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "failed to write buffer!! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

bool nnnOCLMgr_t::CopyBuffer(int size, cl_mem src, cl_mem dst, size_t offset) {
  cl_int st = size_status(size);
  if (st == CL_SUCCESS) {
    // The same offset is used on both sides, so bytes move between equal positions of the two
    // buffers.
    st = clEnqueueCopyBuffer(queue, src, dst, offset, offset, static_cast<size_t>(size), 0, nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "failed to copy buffer!! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

cl_mem nnnOCLMgr_t::CreateImage(int width, int height, cl_mem_flags flags, void* host_data, bool reuse) {
  // Only a read-write request that allows reuse looks in the pool; every other flag set always
  // gets a new image.
  if (flags == CL_MEM_READ_WRITE && reuse) {
    // Every image a tensor releases comes back here, a convolution's
    // read-only weight image too (on Adreno over a host area that is freed
    // with the tensor): only a plain read-write one is handed out again.
    while (cl_mem pooled = PopImagePool(width, height)) {
      cl_mem_flags pooled_flags = 0;
      if (clGetMemObjectInfo(pooled, CL_MEM_FLAGS, sizeof(pooled_flags), &pooled_flags, nullptr) ==
              CL_SUCCESS &&
          pooled_flags == CL_MEM_READ_WRITE) {
        return pooled;
      }
      // A pooled image with other flags, or whose flags can't be read, is released, and the next
      // one of this size is tried until the pool gives nullptr.
      ReleaseMemObject(pooled);
    }
  }
  // Reached with an empty pool or a request that skips it.
  cl_int st = (width < 1 || height < 1) ? CL_INVALID_IMAGE_SIZE : CL_SUCCESS;
  cl_mem image = nullptr;
  if (st == CL_SUCCESS) {
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(width);
    desc.image_height = static_cast<size_t>(height);
    desc.image_depth = 1;
    // OpenCL requires a zero pitch without host data; with host data the rows are packed, so width
    // 10 gives 80 bytes per row.
    desc.image_row_pitch = host_data != nullptr ? static_cast<size_t>(width) * 8 : 0;
    image = clCreateImage(context, flags, &kImageFormat, &desc, host_data, &st);
  }
  if (image == nullptr || st != CL_SUCCESS) {
    if (st == CL_SUCCESS) st = CL_INVALID_CONTEXT;
    ZLOG(ZEST_LOG_ERROR, "failed to create image object!! ret = %d", st);
    nnn_ocl_errcode(st);
    return nullptr;
  }
  return image;
}

bool nnnOCLMgr_t::ReadImage(cl_mem image, void* dst, int width, int height) {
  cl_int st = (width < 1 || height < 1) ? CL_INVALID_VALUE : CL_SUCCESS;
  if (st == CL_SUCCESS) {
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    // dst must hold width * height * 8 bytes, for example 64 for a 4 x 2 region.
    st = clEnqueueReadImage(queue, image, CL_TRUE, origin, region, static_cast<size_t>(width) * 8, 0, dst, 0,
                            nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "Read Image failed! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

bool nnnOCLMgr_t::WriteImage(cl_mem image, void* src, int width, int height) {
  cl_int st = (width < 1 || height < 1) ? CL_INVALID_VALUE : CL_SUCCESS;
  if (st == CL_SUCCESS) {
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    // Non-blocking like WriteBuffer, reading packed rows of 8 bytes per texel.
    st = clEnqueueWriteImage(queue, image, CL_FALSE, origin, region, static_cast<size_t>(width) * 8, 0, src,
                             0, nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "Write Image failed! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

bool nnnOCLMgr_t::CopyImage(int width, int height, cl_mem src, cl_mem dst, size_t /*offset*/) {
  cl_int st = (width < 1 || height < 1) ? CL_INVALID_VALUE : CL_SUCCESS;
  if (st == CL_SUCCESS) {
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    // Copies the width x height region starting at the origin of both images.
    st = clEnqueueCopyImage(queue, src, dst, origin, origin, region, 0, nullptr, nullptr);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "failed to copy image!! ret = %d", st);
    nnn_ocl_errcode(st);
    return false;
  }
  return true;
}

cl_int nnnOCLMgr_t::ReleaseMemObject(cl_mem obj) {
  // A null object is refused before it reaches OpenCL.
  if (obj == nullptr) return CL_INVALID_MEM_OBJECT;
  return clReleaseMemObject(obj);
}

bool nnnOCLMgr_t::Finish() {
  // Waits for every command enqueued so far, including the non-blocking writes and copies; the
  // result is true even when there is no queue.
  if (queue != nullptr) clFinish(queue);
  return true;
}
