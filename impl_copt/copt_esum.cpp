// Element-wise sum of a tensor vector: out = ((in0 + in1) + in2) + ...,
// in vector order. Each element is read from every input before it is
// written, so the output may be any of the inputs.
#include <vector>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_neon.h"

// Every input must have the output's element count, though its dims may differ; the sum then runs
// over the flattened elements.
ZEST_LOG_SOURCE("impl_copt/copt_esum");

namespace {

// `in` holds k input pointers, each with at least the output's count of floats; k is 0 when the
// vector is empty.
struct esum_job {
  const float* const* in;
  int k;
  float* out;
};

// Fills [start, end) of the flattened output. The task index is unused because no scratch is
// needed. With no inputs, the range is zeroed.
void esum_range(const esum_job& j, int, int start, int end) {
  int i = start;
  if (j.k == 0) {
    for (; i < end; ++i) j.out[i] = 0.0f;
    return;
  }
  // Four lanes at a time. Inputs are added in vector order, like the scalar tail, so each element
  // is summed in the same order on either path.
  for (; i + 4 <= end; i += 4) {
    float32x4_t s = vld1q_f32(j.in[0] + i);
    for (int t = 1; t < j.k; ++t) s = vaddq_f32(s, vld1q_f32(j.in[t] + i));
    vst1q_f32(j.out + i, s);
  }
  for (; i < end; ++i) {
    float s = j.in[0][i];
    for (int t = 1; t < j.k; ++t) s += j.in[t][i];
    j.out[i] = s;
  }
}

}  // namespace

class copt_ops_esum_tensor_task final : public copt_range_task<esum_job, esum_range> {};

int copt_ops_esum_tensor(_workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out, int layout,
                         bool keep) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!copt_usable(zest_log_source, "esum", out, "output")) return ERR_COPT_PARAM;
  for (_vtensor_* in : inputs) {
    if (!copt_same_count(zest_log_source, "esum", in, out)) return ERR_COPT_PARAM;
  }
  // The vector is thread_local, so it keeps its capacity between calls on the same thread.
  thread_local std::vector<const float*> srcs;
  float* dst = nullptr;
  if (!copt_fetch_all(zest_log_source, "esum", inputs, out, layout, keep, &srcs, &dst))
    return ERR_COPT_MALLOC;
  const esum_job job{srcs.data(), static_cast<int>(srcs.size()), dst};
  copt_launch<copt_ops_esum_tensor_task>(ws, job, out->count(), copt_threads(ws));
  return 0;
}

int copt_ops_esum_nchw(const char*, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  return copt_ops_esum_tensor(ws, inputs, out, LAYOUT_NCHW, false);
}

int copt_ops_esum_nhwc(const char*, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  // The NHWC entry asks copt_fetch_all to keep the output's data (keep = true); the NCHW entry
  // does not.
  return copt_ops_esum_tensor(ws, inputs, out, LAYOUT_NHWC, true);
}
