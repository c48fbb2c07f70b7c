/*
 * Helpers the operator entries share: a comparison of batch, channels, height and width, and the
 * decision whether an input's codes need requantising into its output's pending quantisation, with
 * the integers for that.
 */
#include "lowp_common.h"

#include "requant_fit.h"
#include "vtensor.h"
#include "zest_log.h"

bool lowp_same_dims(const _vtensor_* a, const _vtensor_* b) {
  return a->n == b->n && a->c == b->c && a->h == b->h && a->w == b->w;
}

bool lowp_codes_requant(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                        int32_t t_min, bool* requant, requant_params* q) {
  *requant = in->scale != out->next_scale || in->zero_point != out->next_zero_point;
  *q = requant_params{1, 0, 0};
  if (!*requant ||
      requant_fit_codes(in->scale, in->zero_point, out->next_scale, out->next_zero_point, q, t_min)) {
    return true;
  }
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: cannot requantise scale %g zero point %d into scale %g zero point %d", lowp_layer(name),
           in->scale, in->zero_point, out->next_scale, out->next_zero_point);
  return false;
}
