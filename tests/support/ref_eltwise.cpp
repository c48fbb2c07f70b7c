/*
 * Element-wise references on real-valued vectors. broadcast expands a tensor to a larger shape
 * through layout offsets, while the sum and the product first check that all inputs have one size
 * and then combine them position by position. A mismatch is reported as a non-fatal gtest failure
 * and gives an empty vector, so the test carries on to its other checks.
 */
#include "ref_eltwise.h"

#include <gtest/gtest.h>

namespace testsupport {

namespace {

bool same_sizes(const std::vector<std::vector<double>>& inputs) {
  for (const auto& v : inputs)
    if (v.size() != inputs.front().size()) {
      ADD_FAILURE() << "element-wise inputs of " << inputs.front().size() << " and " << v.size() << " values";
      return false;
    }
  // An empty input list passes the loop but returns false, so the callers never read front() of
  // it.
  return !inputs.empty();
}

}  // namespace

std::vector<double> broadcast(const std::vector<double>& v, const shape4& from, const shape4& to,
                              int layout) {
  auto fits = [](int f, int t) { return f == t || f == 1; };
  if (!fits(from.n, to.n) || !fits(from.c, to.c) || !fits(from.h, to.h) || !fits(from.w, to.w) ||
      v.size() != from.count()) {
    ADD_FAILURE() << "cannot broadcast " << from << " (" << v.size() << " values) to " << to;
    return {};
  }
  std::vector<double> out(to.count());
  // A dimension of 1 in `from` is read at index 0 for every index of `to`; e.g. 1x3x1x1 to 2x3x4x4
  // copies each channel's single value to all 2*4*4 = 32 positions of that channel.
  for (int b = 0; b < to.n; ++b)
    for (int k = 0; k < to.c; ++k)
      for (int y = 0; y < to.h; ++y)
        for (int x = 0; x < to.w; ++x)
          out[layout_offset(layout, to, b, k, y, x)] =
              v[layout_offset(layout, from, from.n == 1 ? 0 : b, from.c == 1 ? 0 : k, from.h == 1 ? 0 : y,
                              from.w == 1 ? 0 : x)];
  return out;
}

std::vector<double> eltwise_sum(const std::vector<std::vector<double>>& inputs,
                                const std::vector<double>& coeffs) {
  if (!same_sizes(inputs)) return {};
  if (!coeffs.empty() && coeffs.size() != inputs.size()) {
    ADD_FAILURE() << coeffs.size() << " coefficients for " << inputs.size() << " inputs";
    return {};
  }
  std::vector<double> out(inputs.front().size(), 0.0);
  for (size_t i = 0; i < inputs.size(); ++i)
    for (size_t j = 0; j < out.size(); ++j) out[j] += (coeffs.empty() ? 1.0 : coeffs[i]) * inputs[i][j];
  return out;
}

std::vector<double> eltwise_product(const std::vector<std::vector<double>>& inputs) {
  if (!same_sizes(inputs)) return {};
  std::vector<double> out(inputs.front().size(), 1.0);
  for (const auto& v : inputs)
    for (size_t j = 0; j < out.size(); ++j) out[j] *= v[j];
  return out;
}

}  // namespace testsupport
