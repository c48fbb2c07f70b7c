// The classic range fit of the element-wise quantised operators, written out
// one step at a time in the precision T (float or double), and the 64-bit
// value of its integer sum, to tell fits whose sums stay in 32 bits from
// fits that would wrap.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Multipliers and offset as rounded, before any wrap to 32 bits (a relu's
// offset may pass int32 while every sum it takes part in fits).
struct classic_fit {
  bool ok = false;
  std::vector<int64_t> mult;
  int64_t offset = 0;
  int32_t shift = 0;
};

inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Terms A, constant B, divisor S and bound R; `abs_divisor`: the bound takes
// |S| rather than S; `cap`: the largest shift, negative for none.
template <typename T>
classic_fit classic_range_fit(const std::vector<T>& A, T B, T S, T R, bool abs_divisor, int cap,
                              int base = 30) {
  classic_fit f;
  // 1. The bound; a NaN operand yields the other.
  const T D = abs_divisor ? std::fabs(S) : S;
  T X = std::isnan(R) ? D : (std::isnan(D) ? R : (R > D ? R : D));
  // 2. Halvings down to 0.5 and the power of two.
  int h = 0;
  while (X > T(0.5)) {
    X = X * T(0.5);
    ++h;
  }
  const int e = base - h > 0 ? base - h : 0;
  const T P = std::ldexp(T(1), e);
  // 3. The integer divisor, halves away from zero.
  const T iD = std::round(P * S);
  if (!(iD >= T(1) && iD < T(2147483648.0))) return f;
  // 4. The shift: 2^shift < iD <= 2^(shift + 1).
  int shift = 0;
  if (iD > T(1)) {
    int k = 1;
    while (std::ldexp(T(1), k) < iD) ++k;
    shift = k - 1;
    if (cap >= 0 && shift > cap) shift = cap;
  }
  // 5. The ratio and 6. the rounded constants.
  const T r = std::ldexp(T(1), shift) / iD;
  for (T a : A) f.mult.push_back(static_cast<int64_t>(std::round((P * a) * r)));
  f.offset = static_cast<int64_t>(std::round((P * B) * r));
  f.shift = shift;
  f.ok = true;
  return f;
}

// O + sum M_k * t_k in 64 bits.
template <typename I>
int64_t wide_sum(const std::vector<I>& M, int64_t O, const std::vector<int64_t>& t) {
  int64_t v = O;
  for (size_t k = 0; k < M.size() && k < t.size(); ++k) v += int64_t{M[k]} * t[k];
  return v;
}

inline bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Well inside 32 bits: the fits there must keep the classic integers (the
// fitted code keeps a safety margin below 2^31 before it widens).
inline bool well_inside_i32(int64_t v) {
  return v > -(int64_t{1} << 31) + (int64_t{1} << 23) && v < (int64_t{1} << 31) - (int64_t{1} << 23);
}

// A fit's integers as the code under test returns them (wrapped to int32).
struct fitted {
  std::vector<int32_t> mult;
  int32_t offset;
  int32_t shift;
};

inline bool same_integers(const fitted& got, const classic_fit& want) {
  if (!want.ok || got.mult.size() != want.mult.size() || got.offset != wrap32(want.offset) ||
      got.shift != want.shift)
    return false;
  for (size_t k = 0; k < got.mult.size(); ++k)
    if (got.mult[k] != wrap32(want.mult[k])) return false;
  return true;
}

enum class fit_kind { classic, widened, either };

// Which integers `got` must be: the classic fit's where its sums at every
// corner (term vectors where the sum takes its extremes) stay well inside 32
// bits; the widened fit's (bound raised to the lowest and highest reachable
// sums) where one of them leaves 32 bits, and then none of the widened sums
// may leave it. Returns an empty string when `got` is right.
inline std::string check_fit(const fitted& got, const classic_fit& classic, const classic_fit& wide,
                             const std::vector<std::vector<int64_t>>& corners, fit_kind* kind) {
  bool inside = true, leaves = false;
  for (const auto& t : corners) {
    const int64_t v = wide_sum(classic.mult, classic.offset, t);
    inside = inside && well_inside_i32(v);
    leaves = leaves || !fits_i32(v);
  }
  *kind = inside ? fit_kind::classic : (leaves ? fit_kind::widened : fit_kind::either);
  const bool is_classic = same_integers(got, classic), is_wide = same_integers(got, wide);
  if (*kind == fit_kind::classic && !is_classic) return "not the classic integers where no sum wraps";
  if (*kind == fit_kind::widened && !is_wide) return "not the widened integers where a classic sum wraps";
  if (*kind == fit_kind::either && !is_classic && !is_wide)
    return "neither the classic nor the widened integers";
  if (is_wide && !is_classic) {
    for (const auto& t : corners)
      if (!fits_i32(wide_sum(wide.mult, wide.offset, t))) return "a widened sum leaves 32 bits";
  }
  return "";
}

}  // namespace testsupport
