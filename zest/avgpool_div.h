// Division of a window sum by its area for the quantised average poolings:
// (sum * multiplier + rounding) >> shift is sum / n rounded to nearest, for
// areas n = 1..256 from three constant tables (entry n - 1).
//   shift(n) = 13 + ceil(log2 n), multiplier(n) = round(2^shift / n),
//   rounding(n) = 2^(shift - 1).
#pragma once

#include <cstdint>

constexpr int AVGPOOL_DIV_TABLE_SIZE = 256;

extern const uint32_t avgpool_div_multiplier[AVGPOOL_DIV_TABLE_SIZE];
extern const uint32_t avgpool_div_rounding[AVGPOOL_DIV_TABLE_SIZE];
extern const uint32_t avgpool_div_shift[AVGPOOL_DIV_TABLE_SIZE];

// The first entry of each table.
const uint32_t* avgpool_div_mul_table();
const uint32_t* avgpool_div_round_table();
const uint32_t* avgpool_div_shift_table();

// The division integers of a window of n cells, as both quantised backends'
// average poolings use them: the table rows for n <= 256, beyond that the
// average-pooling range fit (A = 1, B = n / 2 formed in single precision,
// S = n, bound B + 256). False for n < 1 or when the fit has no integer form.
struct avgpool_divisor {
  int32_t mult, rounding, shift;
};
bool avgpool_divisor_of(int64_t n, avgpool_divisor* d);
