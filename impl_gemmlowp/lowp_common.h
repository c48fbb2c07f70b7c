// Small helpers every operator entry of the gemmlowp backend shares.
#pragma once

#include <cstdint>

struct _vtensor_;
struct requant_params;

inline const char* lowp_layer(const char* name) { return name ? name : ""; }

// A zero point a uint8 tensor can carry.
inline bool lowp_zero_point_ok(int32_t z) { return z >= 0 && z <= 255; }

// Batch, channels, height and width equal.
bool lowp_same_dims(const _vtensor_* a, const _vtensor_* b);

// The integers that carry the input's current codes (from t_min up) into the
// output's pending quantisation, and *requant whether the two differ (q is
// the identity when they do not). False after an ERROR line under `source`
// when they have no integer form.
bool lowp_codes_requant(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                        int32_t t_min, bool* requant, requant_params* q);
