// Deterministic input data for the benchmark programs, the counting driver
// built without libbenchmark included.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Same bytes on every run, so figures from different runs compare.
inline uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

inline std::vector<uint8_t> random_u8(size_t count, uint32_t seed) {
  std::vector<uint8_t> v(count);
  for (auto& x : v) x = static_cast<uint8_t>(next_random(&seed));
  return v;
}

}  // namespace bench
