#include "lowp_common.h"

#include "vtensor.h"

bool lowp_same_dims(const _vtensor_* a, const _vtensor_* b) {
  return a->n == b->n && a->c == b->c && a->h == b->h && a->w == b->w;
}
