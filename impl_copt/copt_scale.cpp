// Per-channel affine maps: scale (x * s[c] + b[c]) and batchnorm
// ((x - mean[c]) / var[c], as the network hands them over: no epsilon, no root).
#include "copt_entry.h"
#include "copt_ops.h"
#include "copt_simd.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_scale");

namespace {

// The per-channel map over every element, the channel of element j found
// from the layout: planes of h * w in NCHW, runs of c in NHWC.
template <typename Map>
void per_channel(const _vtensor_* t, int layout, const float* src, float* dst, Map&& map) {
  const int c = t->c;
  if (layout == LAYOUT_NCHW) {
    const int64_t plane = t->plane();
    for (int64_t i = 0; i < int64_t(t->n) * c; ++i)
      map(static_cast<int>(i % c), src + i * plane, dst + i * plane, plane);
  } else {
    const int64_t pixels = int64_t(t->n) * t->plane();
    for (int64_t p = 0; p < pixels; ++p) {
      for (int ch = 0; ch < c; ++ch) map(ch, src + p * c + ch, dst + p * c + ch, 1);
    }
  }
}

struct fetched {
  const float* src = nullptr;
  float* dst = nullptr;
  const float* a = nullptr;
  const float* b = nullptr;
};

// Shapes, parameters (b optional) and buffers; an error code or 0. With
// `copy_input` the output first becomes a copy of the input (data, kind,
// layout and, for uint8 kinds, both quantisations), and the map then runs in
// place on it.
int fetch(const char* name, _vtensor_* in, _vtensor_* out, _vtensor_* ta, _vtensor_* tb, bool b_optional,
          int layout, bool keep, bool copy_input, fetched* f) {
  if (!copt_same_dims(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  f->a = copt_params(zest_log_source, name, ta, in->c, LAYOUT_NCHW, "first parameter");
  if (!f->a) return ERR_COPT_PARAM;
  if (tb || !b_optional) {
    f->b = copt_params(zest_log_source, name, tb, in->c, LAYOUT_NCHW, "second parameter");
    if (!f->b) return ERR_COPT_PARAM;
  }
  if (copy_input && in != out) {
    const int32_t rc = in->copy_to(out);
    if (rc != 0) {
      ZLOG(ZEST_LOG_ERROR, "%s: the input could not be copied into the output (0x%x)", name ? name : "",
           static_cast<unsigned>(rc));
      return ERR_COPT_MALLOC;
    }
    in = out;
  }
  return copt_fetch(zest_log_source, name, in, out, layout, keep, &f->src, &f->dst) ? 0 : ERR_COPT_MALLOC;
}

}  // namespace

int copt_ops_scale_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* scale,
                        _vtensor_* bias) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  fetched f;
  if ((ret = fetch(name, in, out, scale, bias, true, LAYOUT_NCHW, false, true, &f)) != 0) return ret;
  // x * s + b rounded once.
  per_channel(in, LAYOUT_NCHW, f.src, f.dst, [&](int ch, const float* x, float* y, int64_t n) {
    const float s = f.a[ch], b = f.b ? f.b[ch] : 0.0f;
    const float32x4_t vs = vdupq_n_f32(s), vb = vdupq_n_f32(b);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(y + i, copt_vfma_once(vb, vld1q_f32(x + i), vs));
    for (; i < n; ++i) y[i] = std::fmaf(x[i], s, b);
  });
  return 0;
}

int copt_ops_scale_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* scale,
                        _vtensor_* bias) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  fetched f;
  if ((ret = fetch(name, in, out, scale, bias, true, LAYOUT_NHWC, true, true, &f)) != 0) return ret;
  // The product rounded, then the bias added and rounded.
  per_channel(in, LAYOUT_NHWC, f.src, f.dst, [&](int ch, const float* x, float* y, int64_t) {
    const float v = *x * f.a[ch];
    *y = f.b ? v + f.b[ch] : v;
  });
  return 0;
}

namespace {

int batchnorm(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
              _vtensor_* var, int layout, bool keep) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  fetched f;
  if ((ret = fetch(name, in, out, mean, var, false, layout, keep, false, &f)) != 0) return ret;
  per_channel(in, layout, f.src, f.dst, [&](int ch, const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - f.a[ch]) / f.b[ch];
  });
  return 0;
}

}  // namespace

int copt_ops_batchnorm_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* t1,
                            _vtensor_* t2) {
  return batchnorm(name, ws, in, out, t1, t2, LAYOUT_NCHW, false);
}

int copt_ops_batchnorm_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* t1,
                            _vtensor_* t2) {
  return batchnorm(name, ws, in, out, t1, t2, LAYOUT_NHWC, true);
}
