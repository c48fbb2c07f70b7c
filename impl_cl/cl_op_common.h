// What every GPU operator shares: the kernel record of a layer (made once per
// layer name), argument binding, recording a launch in the run list,
// enqueueing a layer's own record in per-op mode, and the shape checks the
// entries make before they count a call.
#pragma once

#include <CL/cl.h>

#include <cstdint>

#include "cl_tensor.h"
#include "ocl_mgr.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// Callers treat a result as an error when any of its low 12 bits is set.
inline bool cl_failed(int result) { return (result & 0xFFF) != 0; }

// Where a shared helper logs on behalf of the entry that called it, so that
// its lines read as the entry's own.
struct cl_log_site {
  const char* source;
  const char* func;
  int line;
};
#define CL_LOG_SITE (cl_log_site{zest_log_source, ZEST_FUNC, __LINE__})

// Logs and returns `code` from the calling entry (at `site`).
#define CL_REFUSE_AT(site, code, ...)                                                  \
  do {                                                                                 \
    zest_log(ZEST_LOG_ERROR, 0, (site).source, (site).func, (site).line, __VA_ARGS__); \
    return (code);                                                                     \
  } while (0)
#define CL_REFUSE(code, ...) CL_REFUSE_AT(CL_LOG_SITE, code, __VA_ARGS__)

// Logs "return error 0x%x" under the calling entry's signature (at `site`)
// and returns the result when it is an error.
#define CL_RETURN_IF_FAILED_AT(site, result)                                                  \
  do {                                                                                        \
    const int cl_result_ = (result);                                                          \
    if (cl_failed(cl_result_)) {                                                              \
      CL_REFUSE_AT(site, cl_result_, "return error 0x%x", static_cast<unsigned>(cl_result_)); \
    }                                                                                         \
  } while (0)
#define CL_RETURN_IF_FAILED(result) CL_RETURN_IF_FAILED_AT(CL_LOG_SITE, result)

inline nnnOCLMgr_t* cl_mgr_of(_workspace_* ws) {
  return ws != nullptr && ws->runtime != nullptr ? ws->runtime->ocl_mgr : nullptr;
}

// Set-up mode and its recording pass.
inline bool cl_setup(const _workspace_* ws) { return ws->prepare_run; }
inline bool cl_recording(const _workspace_* ws) { return ws->prepare_run && ws->pass_index == 1; }

// The layer's kernel record. A missing record is made with a new kernel of
// `kernel_name`; a record whose kernel could not be made before is tried
// again. A record holding another kernel (the layer's shape or folding
// changed since) gets a new one of `kernel_name`, unless `keep_other`.
// *status is 0 when the record holds a kernel, else the creation status.
// NULL only without a manager.
oclKernelInfo* cl_layer_record(nnnOCLMgr_t* mgr, const char* name, const char* kernel_name, cl_int* status,
                               bool keep_other = false);

// The tensor's image holds its current values (per-op mode, after a kernel
// wrote it), so host accessors read the device.
inline void cl_mark_image_current(_vtensor_* t) {
  if (t->cl_image != nullptr) t->kind = KIND_CL_IMAGE_F16;
}

// Binds kernel arguments in order, OR-ing the statuses. A NULL memory object
// is refused instead of bound (OpenCL would take it as a NULL pointer).
class cl_args {
 public:
  explicit cl_args(cl_kernel kernel) : kernel_(kernel) {}
  cl_args& mem(cl_mem m) {
    if (m == nullptr) {
      status_ |= CL_INVALID_MEM_OBJECT;
      ++index_;
      return *this;
    }
    return value(m);
  }
  template <typename T>
  cl_args& value(const T& v) {
    status_ |= clSetKernelArg(kernel_, index_++, sizeof(T), &v);
    return *this;
  }
  cl_int status() const { return status_; }

 private:
  cl_kernel kernel_;
  cl_uint index_ = 0;
  cl_int status_ = CL_SUCCESS;
};

// Completes the layer's record for a launch over (g0, g1, g2) with the
// default local size (or `local`), and appends a copy to the run list.
void cl_record_launch(nnnOCLMgr_t* mgr, oclKernelInfo* record, const char* name, size_t g0, size_t g1,
                      size_t g2, const size_t* local = nullptr);

// The layer's record with a kernel of `kernel_name` (cl_layer_record), its
// arguments bound by `bind` (called with a cl_args of the kernel) and its
// launch over (g0, g1, g2) recorded with the default local size. The
// creation or binding status; nothing is recorded unless it is CL_SUCCESS.
template <typename Bind>
cl_int cl_record_layer(nnnOCLMgr_t* mgr, const char* name, const char* kernel_name, size_t g0, size_t g1,
                       size_t g2, Bind&& bind) {
  cl_int st = CL_SUCCESS;
  oclKernelInfo* record = cl_layer_record(mgr, name, kernel_name, &st);
  if (record != nullptr && st == CL_SUCCESS) {
    cl_args args(record->kernel);
    bind(args);
    st = args.status();
    if (st == CL_SUCCESS) cl_record_launch(mgr, record, name, g0, g1, g2);
  }
  return st;
}

// Enqueues the layer's own record (per-op mode) with its default local
// size. CL_SUCCESS, enqueueing nothing, when the layer has no record.
cl_int cl_enqueue_layer(nnnOCLMgr_t* mgr, const char* name);

// What a failed kernel creation, binding or enqueue of a layer gives: 0 for
// CL_SUCCESS, otherwise ERR_CL_KERNEL after an ERROR line `fmt` (filled with
// the layer name and the status) under the calling function.
#define CL_KERNEL_STATUS(status, fmt, name) \
  cl_kernel_status(zest_log_source, ZEST_FUNC, __LINE__, (status), (fmt), (name))
int cl_kernel_status(const char* source, const char* func, int line, cl_int status, const char* fmt,
                     const char* name);
// The line of a failed binding.
inline constexpr char CL_ARGS_FAILED[] = "%s, kernel arguments set failed, ocl_status = %d.";

// Per-op mode, once the call is counted: the inputs' images brought
// current, the layer's launch enqueued by `enqueue` (the operator's ly_
// entry) and the output's NHWC image marked as written. An unavailable
// input, and a failed enqueue unless the enqueue function logs its own
// failure alone (`log_failure` false), is logged at `site`.
template <typename Enqueue>
int cl_run_layer(const cl_log_site& site, const char* name, _vtensor_* const* inputs, size_t n_inputs,
                 _vtensor_* out, Enqueue&& enqueue, bool log_failure = true) {
  for (size_t i = 0; i < n_inputs; ++i) {
    if (cl_upload_image(inputs[i], CL_MEM_READ_WRITE, LAYOUT_NHWC) == nullptr) {
      CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: input image unavailable", name);
    }
  }
  const int result = enqueue();
  if (cl_failed(result)) {
    if (log_failure) CL_RETURN_IF_FAILED_AT(site, result);
    return result;
  }
  out->layout = LAYOUT_NHWC;
  cl_mark_image_current(out);
  return 0;
}

// An entry's work once its checks pass, the call counted once in either
// mode. Set-up mode: `setup` (the output's tag, and in the recording pass
// the launch); a failure is logged at `site` and returned uncounted;
// otherwise `out`, when given, is marked NHWC. Per-op mode: what `run` gives,
// called with `site` to log under.
template <typename Setup, typename Run>
int cl_layer_pass(const cl_log_site& site, _workspace_* ws, _vtensor_* out, Setup&& setup, Run&& run) {
  if (cl_setup(ws)) {
    CL_RETURN_IF_FAILED_AT(site, setup());
    if (out != nullptr) out->layout = LAYOUT_NHWC;
    ++ws->call_index;
    return 0;
  }
  ++ws->call_index;
  return run(site);
}

// The largest power of two not above v (1 for v < 2): local work sizes.
inline int cl_pow2_floor(int v) {
  int p = 1;
  while (p <= v / 2) p *= 2;
  return p;
}

// ---- Shape checks, made in every mode before a call is counted ----------------------

// Present, n == 1 and every dimension at least 1, count within int.
bool cl_image_shape_ok(const _vtensor_* t);
// Same n, c, h, w.
bool cl_same_dims(const _vtensor_* a, const _vtensor_* b);

// Elements the fp16/f32 parameter buffer of a c-channel texel walk needs:
// the kernels read whole groups of four.
inline bool cl_param_covers(const _vtensor_* param, int channels) {
  return param != nullptr && param->checked_count() >= channels;
}
