// Comparisons of a result with its reference that say where they part: the
// number of differing elements, the first one's index (with its image,
// channel, row and column when the shape is given) and both values. Use as
// EXPECT_TRUE(same_values(got, want, at)).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ref_layout.h"

namespace testsupport {

// Shape and layout of the compared elements, for the message; layout 0 names
// the flat index only.
struct where {
  shape4 shape;
  int layout = 0;
};

namespace detail {

std::string describe(size_t index, const where& at);
std::string number(double v);
std::string number(int64_t v);

template <typename T>
std::string value(T v) {
  if constexpr (std::is_integral_v<T>)
    return number(static_cast<int64_t>(v));
  else
    return number(static_cast<double>(v));
}

template <typename G, typename W, typename Ok>
::testing::AssertionResult first_difference(const G* got, const W* want, size_t n, const where& at,
                                            const std::string& allowed, Ok&& ok) {
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < n; ++i)
    if (!ok(got[i], want[i], i) && bad++ == 0) first = i;
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << bad << " of " << n << " elements differ" << allowed << "; first at " << describe(first, at)
         << ": got " << value(got[first]) << ", want " << value(want[first]);
}

template <typename G, typename W>
bool sizes_match(const std::vector<G>& got, const std::vector<W>& want, ::testing::AssertionResult* r) {
  if (got.size() == want.size()) return true;
  *r = ::testing::AssertionFailure() << "got " << got.size() << " elements, want " << want.size();
  return false;
}

}  // namespace detail

// Equal values (bytes, integers of any width, floats by value;
// two NaNs count as equal).
template <typename G, typename W>
::testing::AssertionResult same_values(const G* got, const W* want, size_t n, const where& at = {}) {
  return detail::first_difference(got, want, n, at, "", [](G g, W w, size_t) {
    if constexpr (std::is_floating_point_v<G> || std::is_floating_point_v<W>)
      if (std::isnan(double(g)) && std::isnan(double(w))) return true;
    if constexpr (std::is_integral_v<G> && std::is_integral_v<W>)
      return int64_t(g) == int64_t(w);
    else
      return double(g) == double(w);
  });
}
template <typename G, typename W>
::testing::AssertionResult same_values(const std::vector<G>& got, const std::vector<W>& want,
                                       const where& at = {}) {
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  return detail::sizes_match(got, want, &r) ? same_values(got.data(), want.data(), got.size(), at) : r;
}

// uint8 codes at most `codes` away from the reference (codes or real-valued
// codes, e.g. a requantised or averaged reference before rounding).
template <typename W>
::testing::AssertionResult within_codes(const uint8_t* got, const W* want, size_t n, double codes = 1,
                                        const where& at = {}) {
  return detail::first_difference(
      got, want, n, at, " by more than " + detail::number(codes) + " code(s)",
      [codes](uint8_t g, W w, size_t) { return std::fabs(g - double(w)) <= codes; });
}
template <typename W>
::testing::AssertionResult within_codes(const std::vector<uint8_t>& got, const std::vector<W>& want,
                                        double codes = 1, const where& at = {}) {
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  return detail::sizes_match(got, want, &r) ? within_codes(got.data(), want.data(), got.size(), codes, at)
                                            : r;
}

// |got - want| <= abs + rel * scale, where scale is magnitude[i] when given
// (see conv_ref) and |want| otherwise. Infinities must match, NaN matches NaN.
template <typename G>
::testing::AssertionResult near_values(const G* got, const double* want, size_t n, double abs, double rel,
                                       const double* magnitude = nullptr, const where& at = {}) {
  const std::string allowed = " by more than " + detail::number(abs) + " + " + detail::number(rel) +
                              (magnitude ? " x magnitude" : " x |want|");
  return detail::first_difference(got, want, n, at, allowed, [&](G g, double w, size_t i) {
    const double d = double(g);
    if (std::isnan(d) || std::isnan(w)) return std::isnan(d) && std::isnan(w);
    if (std::isinf(d) || std::isinf(w)) return d == w;
    return std::fabs(d - w) <= abs + rel * (magnitude ? magnitude[i] : std::fabs(w));
  });
}
template <typename G>
::testing::AssertionResult near_values(const std::vector<G>& got, const std::vector<double>& want, double abs,
                                       double rel, const std::vector<double>* magnitude = nullptr,
                                       const where& at = {}) {
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  if (!detail::sizes_match(got, want, &r)) return r;
  if (magnitude && magnitude->size() != want.size())
    return ::testing::AssertionFailure()
           << magnitude->size() << " magnitudes for " << want.size() << " values";
  return near_values(got.data(), want.data(), got.size(), abs, rel, magnitude ? magnitude->data() : nullptr,
                     at);
}

}  // namespace testsupport
