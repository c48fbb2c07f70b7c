/*
 * Builds the three division tables for areas 1..256 at compile time, one constexpr formula each,
 * and exposes them as arrays and through pointer getters. avgpool_divisor_of reads a table row for
 * areas up to the table size and asks requant_fit for larger areas. The static_asserts pin worked
 * rows of the formulas.
 */
#include "avgpool_div.h"

#include "requant_fit.h"

namespace {

constexpr uint32_t div_shift(int n) {
  // Finds the smallest power of two not below n. For n = 3 the loop stops at 2 (4 >= 3), giving
  // shift 15; n = 1 gives 0 and shift 13.
  int log2_up = 0;
  while ((1 << log2_up) < n) ++log2_up;
  return static_cast<uint32_t>(13 + log2_up);
}
constexpr uint32_t div_rounding(int n) { return uint32_t{1} << (div_shift(n) - 1); }
constexpr uint32_t div_multiplier(int n) {
  // Adding n / 2 before dividing rounds to nearest. For n = 129 the shift is 21, and (2097152 +
  // 64) / 129 truncates to 16257.
  return static_cast<uint32_t>(((uint64_t{1} << div_shift(n)) + static_cast<uint64_t>(n / 2)) / n);
}

static_assert(div_multiplier(1) == 8192 && div_rounding(1) == 4096 && div_shift(1) == 13);
static_assert(div_multiplier(3) == 10923 && div_rounding(3) == 16384 && div_shift(3) == 15);
static_assert(div_multiplier(9) == 14564 && div_rounding(9) == 65536 && div_shift(9) == 17);
static_assert(div_multiplier(129) == 16257 && div_shift(129) == 21);
static_assert(div_multiplier(256) == 8192 && div_rounding(256) == 1048576 && div_shift(256) == 21);

}  // namespace

// Rows n = 1..256, written out by the preprocessor so that the tables are
// constant data of the program under their own names.
#define AVGPOOL_ROWS4(f, n) f(n), f(n + 1), f(n + 2), f(n + 3)
#define AVGPOOL_ROWS16(f, n) \
  AVGPOOL_ROWS4(f, n), AVGPOOL_ROWS4(f, n + 4), AVGPOOL_ROWS4(f, n + 8), AVGPOOL_ROWS4(f, n + 12)
#define AVGPOOL_ROWS64(f, n) \
  AVGPOOL_ROWS16(f, n), AVGPOOL_ROWS16(f, n + 16), AVGPOOL_ROWS16(f, n + 32), AVGPOOL_ROWS16(f, n + 48)
#define AVGPOOL_ROWS256(f) \
  AVGPOOL_ROWS64(f, 1), AVGPOOL_ROWS64(f, 65), AVGPOOL_ROWS64(f, 129), AVGPOOL_ROWS64(f, 193)

// Each macro level expands to four copies of the level below at rising offsets, so entry i holds
// f(i + 1) for i = 0..255.
extern const uint32_t avgpool_div_multiplier[AVGPOOL_DIV_TABLE_SIZE] = {AVGPOOL_ROWS256(div_multiplier)};
extern const uint32_t avgpool_div_rounding[AVGPOOL_DIV_TABLE_SIZE] = {AVGPOOL_ROWS256(div_rounding)};
extern const uint32_t avgpool_div_shift[AVGPOOL_DIV_TABLE_SIZE] = {AVGPOOL_ROWS256(div_shift)};

#undef AVGPOOL_ROWS256
#undef AVGPOOL_ROWS64
#undef AVGPOOL_ROWS16
#undef AVGPOOL_ROWS4

const uint32_t* avgpool_div_mul_table() { return avgpool_div_multiplier; }
const uint32_t* avgpool_div_round_table() { return avgpool_div_rounding; }
const uint32_t* avgpool_div_shift_table() { return avgpool_div_shift; }

bool avgpool_divisor_of(int64_t n, avgpool_divisor* d) {
  if (n < 1 || !d) return false;
  if (n <= AVGPOOL_DIV_TABLE_SIZE) {
    *d = {static_cast<int32_t>(avgpool_div_multiplier[n - 1]),
          static_cast<int32_t>(avgpool_div_rounding[n - 1]), static_cast<int32_t>(avgpool_div_shift[n - 1])};
    return true;
  }
  const double one = 1.0;
  const float half = static_cast<float>(n) * 0.5f;
  int32_t mult = 0;
  requant_fit_result r{};
  // The fitted multiplier comes back through mult, and the rounding and shift come back as the
  // result's offset and shift. A failed fit leaves d untouched.
  if (!requant_fit(REQUANT_FIT_AVERAGE, &one, 1, half, static_cast<double>(n), half + 256.0, half, &mult,
                   &r)) {
    return false;
  }
  *d = {mult, r.offset, r.shift};
  return true;
}
