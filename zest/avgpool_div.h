// Division of a window sum by its area for the quantised average poolings:
// (sum * multiplier + rounding) >> shift is sum / n rounded to nearest, for
// areas n = 1..256 from three constant tables (entry n - 1).
//   shift(n) = 13 + ceil(log2 n), multiplier(n) = round(2^shift / n),
//   rounding(n) = 2^(shift - 1).
#pragma once

#include <cstdint>

constexpr int AVGPOOL_DIV_TABLE_SIZE = 256;

const int32_t* avgpool_div_mul_table();
const int32_t* avgpool_div_round_table();
const int32_t* avgpool_div_shift_table();
