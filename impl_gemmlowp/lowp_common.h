// Small helpers every operator entry of the gemmlowp backend shares.
#pragma once

#include <cstdint>

struct _vtensor_;

inline const char* lowp_layer(const char* name) { return name ? name : ""; }

// A zero point a uint8 tensor can carry.
inline bool lowp_zero_point_ok(int32_t z) { return z >= 0 && z <= 255; }

// Batch, channels, height and width equal.
bool lowp_same_dims(const _vtensor_* a, const _vtensor_* b);
