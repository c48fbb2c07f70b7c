/*
 * Shared checks and buffer fetching for the copt operators: each helper checks tensors or fetches
 * float buffers in a requested layout, logs any failure under the caller's source and layer name,
 * and returns false or null. The fetch helpers always request the inputs before the output. When
 * the output is one of the inputs, its keep request is dropped. copt_params first checks that a
 * parameter tensor holds at least the needed number of values, then fetches it.
 */
#include "copt_entry.h"

#include <exception>

#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

namespace {

// A null layer name is logged as an empty string.
const char* text(const char* s) { return s ? s : ""; }

}  // namespace

// A tensor with a shape passes without logging; otherwise the log tells a null tensor apart from
// one with no shape, and prints the dimensions in n, c, h, w order.
bool copt_usable(const char* source, const char* name, const _vtensor_* t, const char* role) {
  if (op_has_shape(t)) return true;
  if (t) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s has no shape (%dx%dx%dx%d)",
             text(name), role, t->n, t->c, t->h, t->w);
  } else {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s is NULL", text(name), role);
  }
  return false;
}

bool copt_same_count(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out) {
  if (!copt_usable(source, name, in, "input") || !copt_usable(source, name, out, "output")) return false;
  // Only the totals are compared, so a 1x3x4x4 input and a 1x12x2x2 output pass.
  if (in->count() == out->count()) return true;
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: input %dx%dx%dx%d and output %dx%dx%dx%d hold different counts", text(name), in->n, in->c,
           in->h, in->w, out->n, out->c, out->h, out->w);
  return false;
}

bool copt_same_dims(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out) {
  if (!copt_usable(source, name, in, "input") || !copt_usable(source, name, out, "output")) return false;
  // Every dimension must match; equal counts in another shape fail here.
  if (in->n == out->n && in->c == out->c && in->h == out->h && in->w == out->w) return true;
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: input %dx%dx%dx%d and output %dx%dx%dx%d differ", text(name), in->n, in->c, in->h, in->w,
           out->n, out->c, out->h, out->w);
  return false;
}

namespace {

// Inputs first: an output that is also an input then already stands in the
// layout, and its keep request converts nothing away.
float* output_buffer(const char* source, const char* name, _vtensor_* out, int layout, bool keep) {
  // The keep flag is passed through unchanged; callers decide whether to clear it.
  float* p = out->f32_data(layout, keep);
  if (!p) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no float buffer for the output",
             text(name));
  }
  return p;
}

const float* input_buffer(const char* source, const char* name, _vtensor_* in, int layout) {
  const float* p = in->f32_data(layout, false);
  if (!p) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no float buffer for input %p",
             text(name), static_cast<const void*>(in));
  }
  return p;
}

}  // namespace

// The output is fetched only after the input succeeds. When in and out are the same tensor, keep
// is cleared. On failure *dst is null, and both pointers must be non-null for true.
bool copt_fetch(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout, bool keep,
                const float** src, float** dst) {
  *src = input_buffer(source, name, in, layout);
  *dst = *src ? output_buffer(source, name, out, layout, in == out ? false : keep) : nullptr;
  return *src && *dst;
}

bool copt_fetch_all(const char* source, const char* name, std::vector<_vtensor_*>& inputs, _vtensor_* out,
                    int layout, bool keep, std::vector<const float*>* srcs, float** dst) {
  *dst = nullptr;
  // Cleared first, so the list never mixes in pointers from an earlier call; a failure partway
  // leaves only the inputs fetched so far.
  srcs->clear();
  try {
    // Reserving up front means a failed allocation is caught and logged here, and the push_back
    // calls below never reallocate.
    srcs->reserve(inputs.size());
  } catch (const std::exception&) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no room for %zu inputs",
             text(name), inputs.size());
    return false;
  }
  bool aliased = false;
  for (_vtensor_* in : inputs) {
    const float* p = input_buffer(source, name, in, layout);
    if (!p) return false;
    srcs->push_back(p);
    // Any one input that is the output clears the output's keep request.
    aliased = aliased || in == out;
  }
  *dst = output_buffer(source, name, out, layout, aliased ? false : keep);
  return *dst != nullptr;
}

const float* copt_params(const char* source, const char* name, _vtensor_* t, int count, int layout,
                         const char* role) {
  if (!copt_usable(source, name, t, role)) return nullptr;
  // Fewer values than needed is an error; a longer tensor is accepted and only its first count
  // values are meant.
  if (t->count() < count) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s holds %d values, %d needed",
             text(name), role, t->count(), count);
    return nullptr;
  }
  const float* p = t->f32_data(layout, false);
  if (!p) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no float buffer for the %s",
             text(name), role);
  }
  return p;
}
