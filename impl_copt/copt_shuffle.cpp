// shufflechannel: the channel index read as a group x cols matrix and
// transposed, output channel j * group + i = input channel i * cols + j.
#include <cstring>

#include "copt_entry.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_shuffle");

namespace {

// Returns 0, ERR_COPT_PARAM for a bad tensor pair, shape or group, or ERR_COPT_MALLOC when the
// float buffers cannot be fetched.
int shuffle(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int group, int layout,
            bool keep) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!op_pair_usable(zest_log_source, name, in, out) || !copt_same_dims(zest_log_source, name, in, out))
    return ERR_COPT_PARAM;
  const int chs = in->c;
  // A group count of 0 or below has no columns.
  const int cols = group > 0 ? chs / group : 0;
  // The group must divide the channels exactly: chs 12 with group 5 gives cols 2, and 5 * 2 != 12
  // fails; group 3 gives cols 4 and passes.
  if (group <= 0 || group * cols != chs) {
    ZLOG(ZEST_LOG_ERROR, "group_column = %d, group_row = %d, chs = %d", cols, group, chs);
    return ERR_COPT_PARAM;
  }
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, layout, keep, &src, &dst)) return ERR_COPT_MALLOC;
  // In NCHW each channel is a whole plane, moved with one memcpy; a batch item spans chs * plane
  // floats.
  if (layout == LAYOUT_NCHW) {
    const size_t plane = static_cast<size_t>(in->plane());
    for (int b = 0; b < in->n; ++b) {
      const float* x = src + size_t(b) * chs * plane;
      float* y = dst + size_t(b) * chs * plane;
      // E.g. group 2 with six channels (cols 3): input channels 0 to 5 go to output channels 0, 2,
      // 4, 1, 3, 5.
      for (int i = 0; i < group; ++i)
        for (int j = 0; j < cols; ++j)
          std::memcpy(y + size_t(j * group + i) * plane, x + size_t(i * cols + j) * plane,
                      plane * sizeof(float));
    }
  } else {
    const int64_t pixels = int64_t(in->n) * in->plane();
    // In NHWC the same permutation runs over the chs values of every pixel.
    for (int64_t p = 0; p < pixels; ++p) {
      const float* x = src + p * chs;
      float* y = dst + p * chs;
      for (int i = 0; i < group; ++i)
        for (int j = 0; j < cols; ++j) y[j * group + i] = x[i * cols + j];
    }
  }
  return 0;
}

}  // namespace

int copt_ops_shufflechannel_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                 int group) {
  return shuffle(name, ws, in, out, group, LAYOUT_NCHW, true);
}

int copt_ops_shufflechannel_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                 int group) {
  return shuffle(name, ws, in, out, group, LAYOUT_NHWC, true);
}
