// relu and the clipped relu (reluma), with their side of the fused-activation
// hand-shake: an in-place activation on a convolution's marked output is
// folded into the convolution's store and does no pass of its own.
#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_copt/copt_relu");

namespace {

struct relu_job {
  const float* in;
  float* out;
  float max;  // negative: no upper clip
};

void relu_range(const relu_job& j, int, int start, int end) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  int i = start;
  if (j.max < 0.0f) {
    for (; i + 4 <= end; i += 4) vst1q_f32(j.out + i, vmaxq_f32(vld1q_f32(j.in + i), zero));
    for (; i < end; ++i) j.out[i] = j.in[i] > 0.0f ? j.in[i] : 0.0f;
  } else {
    const float32x4_t hi = vdupq_n_f32(j.max);
    for (; i + 4 <= end; i += 4) vst1q_f32(j.out + i, vminq_f32(vmaxq_f32(vld1q_f32(j.in + i), zero), hi));
    for (; i < end; ++i) {
      const float v = j.in[i] > 0.0f ? j.in[i] : 0.0f;
      j.out[i] = v < j.max ? v : j.max;
    }
  }
}

}  // namespace

class copt_ops_relu_tensor_task final : public copt_range_task<relu_job, relu_range> {};

namespace {

// relu (reluma false, max ignored) and reluma share everything but the
// recording step and the clip.
int activation(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep,
               bool reluma, float max) {
  if (in && in == out && in->fuse_state == 2) {
    if (reluma) {
      in->act_fused = 1;
      in->act_max = max;
    } else if (!in->act_fused) {
      // A relu after a folded reluma keeps the reluma's clip: relu(reluma(x)) is reluma(x).
      in->act_max = -1.0f;
    }
  }
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (in && in == out && in->act_fused) return 0;
  if (!copt_same_count(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, layout, keep, &src, &dst)) return ERR_COPT_MALLOC;
  const relu_job job{src, dst, reluma ? max : -1.0f};
  copt_launch<copt_ops_relu_tensor_task>(ws, job, in->count(), copt_threads(ws));
  return 0;
}

}  // namespace

int copt_ops_relu_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep) {
  return activation(nullptr, ws, in, out, layout, keep, false, -1.0f);
}

int copt_ops_reluma_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep, float max) {
  return activation(nullptr, ws, in, out, layout, keep, true, max);
}

int copt_ops_relu_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return activation(name, ws, in, out, LAYOUT_NCHW, false, false, -1.0f);
}

int copt_ops_relu_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return activation(name, ws, in, out, LAYOUT_NHWC, true, false, -1.0f);
}

int copt_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, float max) {
  return activation(name, ws, in, out, LAYOUT_NHWC, true, true, max);
}
