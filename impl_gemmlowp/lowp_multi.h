// Checks shared by the entries that take a vector of inputs.
#pragma once

#include <cstdint>
#include <vector>

struct _vtensor_;
struct lowp_product_params;

// Every input present with a shape and the output's element count (an input
// may be the output itself: element j reads every input at j before it is
// written); an ERROR line under `source` otherwise.
bool lowp_inputs_match_output(const char* source, const char* name, const std::vector<_vtensor_*>& inputs,
                              const _vtensor_* out);

// The inputs' data in `layout` (converted), then the output's buffer; false
// after an ERROR line.
bool lowp_fetch_inputs(const char* source, const char* name, const std::vector<_vtensor_*>& inputs,
                       int layout, const uint8_t** data, _vtensor_* out, uint8_t** dst);

// The product fit (lowp_fit_product) of inputs a and b into the output's
// pending quantisation; false after an ERROR line under `source` when a zero
// point is no code or the quantisations have no integer form.
bool lowp_fit_product_of(const char* source, const char* name, const _vtensor_* a, const _vtensor_* b,
                         const _vtensor_* out, lowp_product_params* p);
