/*
 * Quantises real values and requantises integer accumulators by one rounding step followed by
 * clamp_code, which turns NaN into lo and saturates every other value to [lo, hi].
 */
#include "ref_quant.h"

#include <cmath>

namespace testsupport {

namespace {

uint8_t clamp_code(double r, int lo, int hi) {
  if (std::isnan(r)) return static_cast<uint8_t>(lo);
  // The clamp is done in double before the cast, so out-of-range values never reach the uint8
  // conversion; e.g. 300.0 with hi 255 gives 255.
  return static_cast<uint8_t>(r < lo ? lo : r > hi ? hi : r);
}

}  // namespace

uint8_t quantize_one(double v, double scale, int32_t zero_point, int lo, int hi) {
  return clamp_code(std::round(v / scale) + zero_point, lo, hi);
}

std::vector<uint8_t> quantize(const std::vector<double>& v, double scale, int32_t zero_point, int lo,
                              int hi) {
  std::vector<uint8_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = quantize_one(v[i], scale, zero_point, lo, hi);
  return out;
}

std::vector<uint8_t> requantize(const std::vector<int64_t>& acc, double multiplier, int32_t zero_point,
                                int lo, int hi) {
  std::vector<uint8_t> out(acc.size());
  for (size_t i = 0; i < acc.size(); ++i)
    out[i] = clamp_code(std::round(double(acc[i]) * multiplier) + zero_point, lo, hi);
  return out;
}

}  // namespace testsupport
