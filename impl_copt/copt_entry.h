// Steps every float entry shares before its kernel: the shape checks, each
// with its ERROR line, and fetching float buffers in the order that keeps an
// output which is also an input intact.
#pragma once

#include <vector>

struct _vtensor_;

// The tensor is present and has a shape (dims >= 1, count within int32).
bool copt_usable(const char* source, const char* name, const _vtensor_* t, const char* role);
// Both present with a shape and the same element count.
bool copt_same_count(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out);
// Both present with a shape and the same n, c, h, w.
bool copt_same_dims(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out);

// Input data (layout, converted), then the output's (layout, `keep`): when
// the output is the input, the one buffer, converted. NULL pointers after an
// ERROR line when either cannot be had.
bool copt_fetch(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout, bool keep,
                const float** src, float** dst);
// The same for several inputs (each converted) and one output.
bool copt_fetch_all(const char* source, const char* name, std::vector<_vtensor_*>& inputs, _vtensor_* out,
                    int layout, bool keep, std::vector<const float*>* srcs, float** dst);
// A parameter tensor holding at least `count` floats, in `layout`.
const float* copt_params(const char* source, const char* name, _vtensor_* t, int count, int layout,
                         const char* role);
