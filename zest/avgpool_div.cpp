#include "avgpool_div.h"

#include "requant_fit.h"

namespace {

struct div_tables {
  int32_t multiplier[AVGPOOL_DIV_TABLE_SIZE];
  int32_t rounding[AVGPOOL_DIV_TABLE_SIZE];
  int32_t shift[AVGPOOL_DIV_TABLE_SIZE];
};

// Computed by the compiler, so the tables are constant data of the program.
constexpr div_tables make_tables() {
  div_tables t{};
  for (int n = 1; n <= AVGPOOL_DIV_TABLE_SIZE; ++n) {
    int log2_up = 0;
    while ((1 << log2_up) < n) ++log2_up;
    const int shift = 13 + log2_up;
    const int64_t power = int64_t{1} << shift;
    t.multiplier[n - 1] = static_cast<int32_t>((power + n / 2) / n);
    t.rounding[n - 1] = static_cast<int32_t>(power / 2);
    t.shift[n - 1] = shift;
  }
  return t;
}

constexpr div_tables kTables = make_tables();

static_assert(kTables.multiplier[0] == 8192 && kTables.rounding[0] == 4096 && kTables.shift[0] == 13);
static_assert(kTables.multiplier[2] == 10923 && kTables.rounding[2] == 16384 && kTables.shift[2] == 15);
static_assert(kTables.multiplier[8] == 14564 && kTables.rounding[8] == 65536 && kTables.shift[8] == 17);
static_assert(kTables.multiplier[128] == 16257 && kTables.shift[128] == 21);
static_assert(kTables.multiplier[255] == 8192 && kTables.rounding[255] == 1048576 &&
              kTables.shift[255] == 21);

}  // namespace

const int32_t* avgpool_div_mul_table() { return kTables.multiplier; }
const int32_t* avgpool_div_round_table() { return kTables.rounding; }
const int32_t* avgpool_div_shift_table() { return kTables.shift; }

bool avgpool_divisor_of(int64_t n, avgpool_divisor* d) {
  if (n < 1 || !d) return false;
  if (n <= AVGPOOL_DIV_TABLE_SIZE) {
    *d = {kTables.multiplier[n - 1], kTables.rounding[n - 1], kTables.shift[n - 1]};
    return true;
  }
  const double one = 1.0;
  const float half = static_cast<float>(n) * 0.5f;
  int32_t mult = 0;
  requant_fit_result r{};
  if (!requant_fit(REQUANT_FIT_AVERAGE, &one, 1, half, static_cast<double>(n), half + 256.0, half, &mult,
                   &r)) {
    return false;
  }
  *d = {mult, r.offset, r.shift};
  return true;
}
