// What every CPU operator entry does before its kernel: the entry convention
// (count the call, stop in the set-up pass), the tensor checks, and fetching
// the buffers. Each helper logs its ERROR line under the caller's source
// label (pass `zest_log_source`), so a backend's failures carry its own label.
#pragma once

#include <cstdint>

struct _vtensor_;
struct _workspace_;

// Counts the call in call_index; in the set-up pass the operator returns 0.
// A NULL workspace makes it return `error` after an ERROR line. True when
// the operator must return *ret now.
bool op_enter(const char* source, _workspace_* ws, int32_t error, int* ret);

// Every dim at least 1 and the element count within the 32-bit counts the
// kernels take.
bool op_has_shape(const _vtensor_* t);

// Both tensors present, distinct and with a shape; an ERROR line otherwise.
bool op_pair_usable(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out);

// Logs that the output's dims do not fit the input with the given parameter
// and returns `error`.
int32_t op_shape_mismatch(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                          int param, int32_t error);

// The output's buffer for writing (relabelled only, its values are not
// converted), then the input's in the same layout; one buffer, the input's
// converted, when they are one tensor (element-wise maps run in place).
// False after an ERROR line when either cannot be had.
bool op_u8_buffers(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                   const uint8_t** src, uint8_t** dst);
bool op_f32_buffers(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                    const float** src, float** dst);

// An index output's reference shape: the pooled input's, which converting
// the positions between index layouts needs.
void op_index_shape(_vtensor_* idx, const _vtensor_* in);
