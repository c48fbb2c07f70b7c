/*
 * Provides the checks and fetches shared by entries that take a vector of inputs; each one logs an
 * ERROR line under the caller's source and returns false when it refuses. Element counts are
 * compared against the output first. lowp_fetch_inputs then brings each input into the layout
 * before claiming the output's buffer for writing. lowp_fit_product_of turns two input
 * quantisations into integer product parameters for the output's pending one.
 */
#include "lowp_multi.h"

#include <cstdint>

#include "lowp_common.h"
#include "lowp_fit.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

bool lowp_inputs_match_output(const char* source, const char* name, const std::vector<_vtensor_*>& inputs,
                              const _vtensor_* out) {
  if (!op_has_shape(out)) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no usable output",
             lowp_layer(name));
    return false;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const _vtensor_* t = inputs[i];
    // A null input is reported with 0 values.
    if (!op_has_shape(t) || t->count() != out->count()) {
      zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
               "%s: input %d of %d values for an output of %d", lowp_layer(name), static_cast<int>(i),
               t ? t->count() : 0, out->count());
      return false;
    }
  }
  return true;
}

bool lowp_fetch_inputs(const char* source, const char* name, const std::vector<_vtensor_*>& inputs,
                       int layout, const uint8_t** data, _vtensor_* out, uint8_t** dst) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    // data needs room for one pointer per input. The fetch stops at the first input whose u8_data
    // gives none.
    data[i] = inputs[i]->u8_data(layout, false);
    if (!data[i]) {
      zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no data for input %d",
               lowp_layer(name), static_cast<int>(i));
      return false;
    }
  }
  *dst = out->u8_data(layout, true);
  if (!*dst) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no output buffer",
             lowp_layer(name));
    return false;
  }
  return true;
}

bool lowp_fit_product_of(const char* source, const char* name, const _vtensor_* a, const _vtensor_* b,
                         const _vtensor_* out, lowp_product_params* p) {
  // Both zero points must pass lowp_zero_point_ok before the fit is tried. Whichever step fails,
  // the log line gives both quantisations and the target scale.
  if (lowp_zero_point_ok(a->zero_point) && lowp_zero_point_ok(b->zero_point) &&
      lowp_fit_product(a->scale, a->zero_point, b->scale, b->zero_point, out->next_scale,
                       out->next_zero_point, p)) {
    return true;
  }
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: cannot requantise the product of (%g, %d) and (%g, %d) into scale %g", lowp_layer(name),
           a->scale, a->zero_point, b->scale, b->zero_point, out->next_scale);
  return false;
}
