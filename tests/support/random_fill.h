// Seeded random data for tests: the same seed gives the same values on every
// run and machine this project builds on (libstdc++'s distributions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace testsupport {

inline std::vector<float> random_f32(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::vector<float> v(n);
  std::uniform_real_distribution<float> d(lo, hi);
  for (auto& x : v) x = d(rng);
  return v;
}

inline std::vector<uint8_t> random_u8(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
  std::vector<uint8_t> v(n);
  std::uniform_int_distribution<int> d(lo, hi);
  for (auto& x : v) x = static_cast<uint8_t>(d(rng));
  return v;
}

inline std::vector<int32_t> random_i32(std::mt19937& rng, size_t n, int32_t lo, int32_t hi) {
  std::vector<int32_t> v(n);
  std::uniform_int_distribution<int32_t> d(lo, hi);
  for (auto& x : v) x = d(rng);
  return v;
}

// Floats in [-4, 4), integers of any width taking the generator's low bits:
// arbitrary data where only equality matters (layout moves, copies).
template <typename T>
std::vector<T> random_values(std::mt19937& rng, size_t n) {
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (std::is_floating_point_v<T>)
      x = std::uniform_real_distribution<T>(T(-4), T(4))(rng);
    else
      x = static_cast<T>(rng());
  }
  return v;
}

}  // namespace testsupport
