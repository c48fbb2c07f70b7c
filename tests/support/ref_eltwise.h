// Naive element-wise references on real values (dequantize() of ref_quant.h
// turns uint8 codes into them), and broadcasting as a separate step.
#pragma once

#include <vector>

#include "ref_layout.h"

namespace testsupport {

// `v` (shape `from`, in `layout`) repeated along every dimension where
// `from` has 1 and `to` does not, giving shape `to` in `layout`. Every
// dimension of `from` must be 1 or that of `to` (the test fails otherwise).
std::vector<double> broadcast(const std::vector<double>& v, const shape4& from, const shape4& to, int layout);

// sum_i coeffs[i] * inputs[i] (coefficients 1 when none are given) and the
// product of the inputs, element by element; the inputs have one size.
std::vector<double> eltwise_sum(const std::vector<std::vector<double>>& inputs,
                                const std::vector<double>& coeffs = {});
std::vector<double> eltwise_product(const std::vector<std::vector<double>>& inputs);

}  // namespace testsupport
