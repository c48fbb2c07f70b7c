/*
 * Implements the checks every CPU operator entry runs before its kernel. op_enter counts the call
 * and ends the set-up pass early. op_has_shape and op_pair_usable reject NULL, aliased or empty
 * tensors. op_u8_buffers and op_f32_buffers share one template that fetches the output buffer
 * first, then the input's. Each failure logs under the caller's source label, with a layer name
 * that may be NULL.
 */
#include "op_entry.h"

#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

// A printf-style %s given a NULL pointer is undefined, so every log line passes the layer name
// through here.
const char* text(const char* name) { return name ? name : ""; }

// get's second argument is true only for a separate output, whose old values need no conversion.
// When in == out, that one call converts and both pointers get the same buffer. The input is
// fetched only if the output succeeded.
template <typename T, typename Get>
bool fetch(const char* source, const char* name, _vtensor_* in, _vtensor_* out, const T** src, T** dst,
           Get&& get) {
  // One tensor as both: its contents are the input, converted once.
  *dst = get(out, in != out);
  *src = *dst && in != out ? get(in, false) : *dst;
  if (!*dst || !*src) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
             "%s: no buffer for input %p or output %p", text(name), (const void*)in, (const void*)out);
    return false;
  }
  return true;
}

}  // namespace

// call_index rises before the prepare_run test, so calls in the set-up pass are counted too. A
// NULL workspace is never counted.
bool op_enter(const char* source, _workspace_* ws, int32_t error, int* ret) {
  if (!ws) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "workspace is NULL, Errorcode = 0x%x",
             static_cast<unsigned>(error));
    *ret = error;
    return true;
  }
  ++ws->call_index;
  if (ws->prepare_run) {
    *ret = 0;
    return true;
  }
  return false;
}

bool op_has_shape(const _vtensor_* t) {
  // A NULL tensor fails before any field is read, and the dims are tested before checked_count()
  // is called.
  return t && t->n >= 1 && t->c >= 1 && t->h >= 1 && t->w >= 1 && t->checked_count() >= 0;
}

bool op_pair_usable(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out) {
  // Aliased tensors are refused here, although fetch accepts one tensor as both input and output.
  if (!in || !out || in == out) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
             "%s: input %p and output %p must be two tensors", text(name), (const void*)in, (const void*)out);
    return false;
  }
  if (!op_has_shape(in) || !op_has_shape(out)) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
             "%s: empty tensor, input %dx%dx%dx%d, output %dx%dx%dx%d", text(name), in->n, in->c, in->h,
             in->w, out->n, out->c, out->h, out->w);
    return false;
  }
  return true;
}

int32_t op_shape_mismatch(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                          int param, int32_t error) {
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: output %dx%dx%dx%d does not fit input %dx%dx%dx%d with parameter %d", text(name), out->n,
           out->c, out->h, out->w, in->n, in->c, in->h, in->w, param);
  return error;
}

bool op_u8_buffers(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                   const uint8_t** src, uint8_t** dst) {
  return fetch(source, name, in, out, src, dst,
               [layout](_vtensor_* t, bool keep) { return t->u8_data(layout, keep); });
}

bool op_f32_buffers(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                    const float** src, float** dst) {
  return fetch(source, name, in, out, src, dst,
               [layout](_vtensor_* t, bool keep) { return t->f32_data(layout, keep); });
}

void op_index_shape(_vtensor_* idx, const _vtensor_* in) {
  // n is set to 1 whatever the input's batch; only c, h and w are copied.
  idx->ref_n = 1;
  idx->ref_c = in->c;
  idx->ref_h = in->h;
  idx->ref_w = in->w;
}
