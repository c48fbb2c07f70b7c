// Products: emul (every tensor of a vector, element by element) and mul (two
// tensors, one of them broadcast along its dimensions of size 1).
#include <vector>

#include "copt_entry.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_mul");

namespace {

// True only when all four dims of a and b match; mul then skips broadcasting and hands the whole
// input vector to emul, whose checks compare element counts with the output rather than dims.
bool equal_dims(const _vtensor_* a, const _vtensor_* b) {
  return a->n == b->n && a->c == b->c && a->h == b->h && a->w == b->w;
}

// Each dimension of `t` is the output's or 1.
bool broadcasts_to(const _vtensor_* t, const _vtensor_* out) {
  // A dimension fits when it equals the output's or is 1: n1 c8 h1 w1 fits an output of n2 c8 h4
  // w4, while c4 against c8 does not.
  auto fits = [](int d, int o) { return d == o || d == 1; };
  return fits(t->n, out->n) && fits(t->c, out->c) && fits(t->h, out->h) && fits(t->w, out->w);
}

}  // namespace

// Fails with ERR_COPT_PARAM on an empty input vector, an unusable output or any input whose
// element count differs from the output's, and with ERR_COPT_MALLOC when the buffers cannot be
// fetched; returns 0 after writing the product.
int copt_ops_emul_tensor(std::vector<_vtensor_*>& inputs, _vtensor_* out, int layout, bool keep) {
  if (inputs.empty() || !copt_usable(zest_log_source, "emul", out, "output")) {
    ZLOG(ZEST_LOG_ERROR, "emul: %zu inputs, output %p", inputs.size(), static_cast<const void*>(out));
    return ERR_COPT_PARAM;
  }
  for (_vtensor_* in : inputs) {
    if (!copt_same_count(zest_log_source, "emul", in, out)) return ERR_COPT_PARAM;
  }
  // Thread-local, so it persists across calls on the same thread; copt_fetch_all fills it and the
  // loop takes its size as the number of factors.
  thread_local std::vector<const float*> srcs;
  float* dst = nullptr;
  if (!copt_fetch_all(zest_log_source, "emul", inputs, out, layout, keep, &srcs, &dst))
    return ERR_COPT_MALLOC;
  // Element by element over all inputs, so an output that is any of them reads it before writing.
  const int count = out->count();
  const size_t k = srcs.size();
  // Products go by flat index, so only counts need to match: inputs [1,2], [3,4] and [5,6] give
  // dst [15,48].
  for (int j = 0; j < count; ++j) {
    float v = srcs[0][j];
    for (size_t i = 1; i < k; ++i) v *= srcs[i][j];
    dst[j] = v;
  }
  return 0;
}

// The name argument is not used; op_enter may end the call with its own code before the NHWC
// product is taken.
int copt_ops_emul_nhwc(const char*, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  return copt_ops_emul_tensor(inputs, out, LAYOUT_NHWC, true);
}

int copt_ops_mul_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // Only the first two inputs are read on the broadcast path; on the equal-dims path every input
  // in the vector is multiplied in.
  if (inputs.size() < 2 || !copt_usable(zest_log_source, name, inputs[0], "input 0") ||
      !copt_usable(zest_log_source, name, inputs[1], "input 1") ||
      !copt_usable(zest_log_source, name, out, "output")) {
    ZLOG(ZEST_LOG_ERROR, "%s: mul needs two inputs and an output", name ? name : "");
    return ERR_COPT_PARAM;
  }
  _vtensor_* a = inputs[0];
  _vtensor_* b = inputs[1];
  if (equal_dims(a, b)) return copt_ops_emul_nhwc(name, ws, inputs, out);
  if (!broadcasts_to(a, out) || !broadcasts_to(b, out)) {
    ZLOG(ZEST_LOG_ERROR, "%s: %dx%dx%dx%d and %dx%dx%dx%d do not broadcast to %dx%dx%dx%d", name ? name : "",
         a->n, a->c, a->h, a->w, b->n, b->c, b->h, b->w, out->n, out->c, out->h, out->w);
    return ERR_COPT_PARAM;
  }
  // Each fetch runs only if the one before it succeeded, so dst is null when any buffer is
  // missing.
  const float* pa = a->f32_data(LAYOUT_NHWC, false);
  const float* pb = pa ? b->f32_data(LAYOUT_NHWC, false) : nullptr;
  const bool aliased = out == a || out == b;
  // The output's fetch flag is false when it is one of the inputs, the same flag the input fetches
  // pass.
  float* dst = pb ? out->f32_data(LAYOUT_NHWC, !aliased) : nullptr;
  if (!dst) {
    ZLOG(ZEST_LOG_ERROR, "%s: no float buffers", name ? name : "");
    return ERR_COPT_MALLOC;
  }
  // Strides of each input in NHWC order, 0 along a broadcast dimension.
  struct strides {
    int64_t n, h, w, c;
  };
  // Example: t with n1 c8 h1 w4 gives sc 1, sw 8, sh 0 and sn 0, so every output row and image
  // reuses t's single row.
  auto of = [&](const _vtensor_* t) {
    const int64_t sc = t->c == 1 ? 0 : 1;
    const int64_t sw = t->w == 1 ? 0 : t->c;
    const int64_t sh = t->h == 1 ? 0 : int64_t(t->w) * t->c;
    const int64_t sn = t->n == 1 ? 0 : int64_t(t->h) * t->w * t->c;
    return strides{sn, sh, sw, sc};
  };
  const strides sa = of(a), sb = of(b);
  float* y = dst;
  for (int i = 0; i < out->n; ++i) {
    for (int r = 0; r < out->h; ++r) {
      for (int x = 0; x < out->w; ++x) {
        // y walks the output in NHWC order one element at a time; when out is a or b it has that
        // input's dims, so each element is read at the very position it is then written.
        const float* xa = pa + i * sa.n + r * sa.h + x * sa.w;
        const float* xb = pb + i * sb.n + r * sb.h + x * sb.w;
        for (int ch = 0; ch < out->c; ++ch) *y++ = xa[ch * sa.c] * xb[ch * sb.c];
      }
    }
  }
  return 0;
}
