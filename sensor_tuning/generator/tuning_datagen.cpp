/*
 * Derives each tuning table of a sensor from its SensorData. Each table seeds its own Rng from a
 * seed and a Stream number, so the draws of one table do not shift another's. Values fixed in
 * SensorData (entry identifiers, headers, part A rows, triples, flicker rows) replace generated
 * ones. In headers, part A and triples they replace values after the draws are made, so later rows
 * come out the same either way. Integers are written little-endian. blob_kinds pairs each
 * generator with a file name, so one loop can produce or check every table.
 */
#include "tuning_datagen.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sensors/gc2375h.h"
#include "sensors/hi846.h"
#include "sensors/imx499.h"
#include "sensors/s5k3p9sp04.h"

namespace tuning_gen {
namespace {

using tuning::SensorData;

// One independent pseudo-random stream per (seed, table).
enum Stream : uint32_t {
  kStreamType0 = 1,
  kStreamType2,
  kStreamType6,
  kStreamType10,
  kStreamType7,
  kStreamAe,
  // kStreamAe reserves 32 stream numbers, (part - 1) * 8 + scenario for the four AE parts, and
  // kStreamAwb reserves 8, one per scenario. Inserting a stream before any entry renumbers all
  // later ones and changes their bytes.
  kStreamAwb = kStreamAe + 4 * 8,
  kStreamTables3200 = kStreamAwb + 8,
  kStreamIds,
  kStreamHeaders,
  kStreamEntryTables,
  kStreamEntries252,
  kStreamPartA,
  kStreamTriples,
  kStreamFlicker,
};

// Splitmix64-style generator. The seed fills the high 32 bits, and the stream number is multiplied
// by an odd constant, which maps distinct streams to distinct values. Under one seed, every stream
// therefore starts from its own state.
class Rng {
 public:
  Rng(uint32_t seed, uint32_t stream)
      : state_((uint64_t{seed} << 32) ^ (uint64_t{stream} * 0x9e3779b97f4a7c15ull)) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // n must be at least 1, since the result is next() modulo n.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  // Inclusive at both ends: between(0, 40) calls below(41) and gives 0..40. hi must not be below
  // lo.
  int32_t between(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(below(static_cast<uint32_t>(hi - lo + 1)));
  }

 private:
  uint64_t state_;
};

// Uses one 64-bit draw per 8 bytes, low byte first. A shorter tail uses only the low bytes of its
// draw: a count of 12 takes two draws and 4 bytes of the second.
void fill_random(Bytes& out, size_t offset, size_t count, Rng& rng) {
  for (size_t i = 0; i < count; i += 8) {
    uint64_t v = rng.next();
    for (size_t b = 0; b < 8 && i + b < count; ++b) out[offset + i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

Bytes random_bytes(uint32_t seed, uint32_t stream, size_t count) {
  Bytes out(count);
  Rng rng(seed, stream);
  fill_random(out, 0, count, rng);
  return out;
}

// Two's complement, little-endian: -20 is written as EC FF FF FF. out must already hold offset + 4
// bytes, because indexing does not grow the vector.
void put_i32(Bytes& out, size_t offset, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b) out[offset + b] = static_cast<uint8_t>(v >> (8 * b));
}

// make_flicker writes each row as 35 int32 words in field order (levels, coefficients, index120,
// index100) at a stride of sizeof(FlickerParams).
struct FlickerRow {
  uint32_t levels[9];
  int32_t coefficients[24];
  uint32_t index120;
  uint32_t index100;
};

constexpr int32_t kFixedCoefficients2to7[6] = {3, 14, -194, 4721, 381, -766};
constexpr int32_t kFixedCoefficients16to23[8] = {-162, 2898, 247, -642, -30, 12, -30, 12};

// Takes 7 distinct values from the 24 candidates (50..300 in steps of 10, without 100 and 120) by
// a partial Fisher-Yates shuffle. It then adds 100 and 120, sorts, and records where they land. If
// three picks fall below 100, index100 is 3.
void random_levels(Rng& rng, FlickerRow& row) {
  std::vector<uint32_t> pool;
  for (uint32_t v = 50; v <= 300; v += 10)
    if (v != 100 && v != 120) pool.push_back(v);
  for (size_t i = 0; i < 7; ++i) std::swap(pool[i], pool[i + rng.below(static_cast<uint32_t>(pool.size() - i))]);
  std::vector<uint32_t> levels(pool.begin(), pool.begin() + 7);
  levels.push_back(100);
  levels.push_back(120);
  std::sort(levels.begin(), levels.end());
  for (uint32_t i = 0; i < 9; ++i) {
    row.levels[i] = levels[i];
    if (levels[i] == 100) row.index100 = i;
    if (levels[i] == 120) row.index120 = i;
  }
}

// Coefficients are not compared; only the levels and the two indices count.
bool same_levels(const FlickerRow& a, const FlickerRow& b) {
  return std::memcmp(a.levels, b.levels, sizeof a.levels) == 0 && a.index100 == b.index100 &&
         a.index120 == b.index120;
}

// Rows sharing the levels of (0, 1): modes 0 and 5 to 9 with either ratio, and (4, 1).
bool shares_base_levels(int mode, int binRatio) {
  return mode == 0 || mode >= 5 || (mode == 4 && binRatio == 1);
}

}  // namespace

// Inverse of put_i32. at() throws std::out_of_range when the four bytes run past the end.
int32_t read_i32(const Bytes& bytes, size_t offset) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= uint32_t{bytes.at(offset + b)} << (8 * b);
  return static_cast<int32_t>(v);
}

const SensorData* find_sensor(const std::string& key) {
  if (key == "s5k3p9sp04") return &tuning::kS5k3p9sp04Data;
  if (key == "hi846") return &tuning::kHi846Data;
  if (key == "imx499") return &tuning::kImx499Data;
  if (key == "gc2375h") return &tuning::kGc2375hData;
  return nullptr;
}

std::vector<int32_t> entry_ids(const SensorData& s) {
  // An explicit list is taken as given and must hold entries identifiers.
  if (s.entryIds) return std::vector<int32_t>(s.entryIds, s.entryIds + s.entries);
  // 0..9 always exist (the key -1 rows of part A name them); the rest ascend
  // with gaps and stay below the default entry's identifier.
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 10; ++i) ids.push_back(i);
  std::vector<int32_t> pool;
  for (int32_t i = 10; i < tuning::kDefaultEntryId; ++i) pool.push_back(i);
  Rng rng(s.seed, kStreamIds);
  // Needs 10 <= entries <= kDefaultEntryId, so that the extra identifiers fit in the pool of
  // kDefaultEntryId - 10 candidates.
  size_t extra = static_cast<size_t>(s.entries - 10);
  // The partial shuffle picks extra distinct values; sorting the prefix then makes them ascend
  // after 0..9.
  for (size_t i = 0; i < extra; ++i) std::swap(pool[i], pool[i + rng.below(static_cast<uint32_t>(pool.size() - i))]);
  std::sort(pool.begin(), pool.begin() + static_cast<long>(extra));
  ids.insert(ids.end(), pool.begin(), pool.begin() + static_cast<long>(extra));
  return ids;
}

Bytes make_type0(const SensorData& s) { return random_bytes(s.seed, kStreamType0, tuning::kType0Bytes); }
Bytes make_type2(const SensorData& s) { return random_bytes(s.seed, kStreamType2, tuning::kType2Bytes); }
Bytes make_type6(const SensorData& s) { return random_bytes(s.seed, kStreamType6, tuning::kType6Bytes); }
Bytes make_type10(const SensorData& s) { return random_bytes(s.seed, kStreamType10, tuning::kType10Bytes); }

Bytes make_type7_tables(const SensorData& s) {
  // The first two tables are equal; the seed, not the sensor, picks the data.
  size_t n = s.type7TableBytes;
  // With type7TableBytes 0, all three tables are empty, and so is the result.
  Bytes first = random_bytes(s.type7Seed, kStreamType7, n);
  Bytes third = random_bytes(s.type7Seed, kStreamType7 + 1, n);
  Bytes out;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), third.begin(), third.end());
  return out;
}

Bytes make_ae_part(const SensorData& s, int part) {
  size_t n = kAePartBytes[part - 1];
  Bytes out(n * tuning::kScenarios);
  for (int sc = 0; sc < tuning::kScenarios; ++sc) {
    // part runs from 1 to 4 and also indexes kAePartBytes. Part 3, scenario 2 uses kStreamAe + 18.
    // The streams stay inside the 32 reserved numbers while kScenarios is at most 8.
    Rng rng(s.seed, kStreamAe + static_cast<uint32_t>((part - 1) * 8 + sc));
    fill_random(out, n * static_cast<size_t>(sc), n, rng);
  }
  return out;
}

Bytes make_awb(const SensorData& s) {
  size_t n = tuning::kAwbBytes;
  Bytes out(n * tuning::kScenarios);
  for (int sc = 0; sc < tuning::kScenarios; ++sc) {
    // When awbSameInAllScenarios is set, every scenario restarts the same stream, so all records
    // are byte-identical.
    Rng rng(s.seed, kStreamAwb + (s.awbSameInAllScenarios ? 0u : static_cast<uint32_t>(sc)));
    fill_random(out, n * static_cast<size_t>(sc), n, rng);
  }
  return out;
}

Bytes make_tables3200(const SensorData& s) {
  return random_bytes(s.seed, kStreamTables3200, size_t{tuning::kEntryTableBytes} * static_cast<size_t>(s.tables3200));
}

Bytes make_entry_headers(const SensorData& s) {
  std::vector<int32_t> ids = entry_ids(s);
  Bytes out(size_t{tuning::kEntryHeaderWords} * 4 * ids.size());
  Rng rng(s.seed, kStreamHeaders);
  static const int32_t kPool1[] = {101, 152};
  static const int32_t kPool3[] = {53, 103};
  static const int32_t kPool4[] = {-47, 3};
  static const int32_t kPool5[] = {0, 90};
  static const int32_t kPool6[] = {-50, -30, 0};
  static const int32_t kPool7[] = {0, 100, 3200};
  for (size_t k = 0; k < ids.size(); ++k) {
    // Braced initialisation evaluates its elements left to right, so the draws happen in word
    // order. Word 0 is the identifier and word 2 is always -20.
    int32_t h[tuning::kEntryHeaderWords] = {ids[k],
                                            kPool1[rng.below(2)],
                                            -20,
                                            kPool3[rng.below(2)],
                                            kPool4[rng.below(2)],
                                            kPool5[rng.below(2)],
                                            kPool6[rng.below(3)],
                                            kPool7[rng.below(3)]};
    // A known header matches by entry position k, not by identifier. It replaces all eight words,
    // the identifier included.
    for (size_t i = 0; i < s.knownHeaderCount; ++i)
      if (s.knownHeaders[i].entry == static_cast<int>(k)) std::memcpy(h, s.knownHeaders[i].value, sizeof h);
    for (uint32_t w = 0; w < tuning::kEntryHeaderWords; ++w) put_i32(out, (k * tuning::kEntryHeaderWords + w) * 4, h[w]);
  }
  return out;
}

Bytes make_entry_tables(const SensorData& s) {
  Bytes out(static_cast<size_t>(s.entries) * 8);
  Rng rng(s.seed, kStreamEntryTables);
  uint32_t m = static_cast<uint32_t>(s.tables3200);
  for (size_t k = 0; k < static_cast<size_t>(s.entries); ++k) {
    // tables3200 must be at least 1. With odds of 1 in 4 the second index repeats the first;
    // otherwise it is drawn on its own and may still match.
    int32_t first = static_cast<int32_t>(rng.below(m));
    int32_t second = rng.below(4) == 0 ? first : static_cast<int32_t>(rng.below(m));
    put_i32(out, k * 8, first);
    put_i32(out, k * 8 + 4, second);
  }
  return out;
}

Bytes make_entries252(const SensorData& s) {
  std::vector<int32_t> ids = entry_ids(s);
  // One extra trailing record carries kDefaultEntryId. Each record is random bytes with its first
  // four bytes replaced by the identifier.
  ids.push_back(tuning::kDefaultEntryId);
  size_t n = tuning::kSmallEntryBytes;
  Bytes out(n * ids.size());
  Rng rng(s.seed, kStreamEntries252);
  for (size_t k = 0; k < ids.size(); ++k) {
    fill_random(out, k * n, n, rng);
    put_i32(out, k * n, ids[k]);
  }
  return out;
}

Bytes make_part_a(const SensorData& s) {
  std::vector<int32_t> ids = entry_ids(s);
  std::vector<int32_t> keys;
  for (int32_t k = 1; k <= 16; ++k) keys.push_back(k);
  for (int32_t k = 100; k <= 107; ++k) keys.push_back(k);
  while (keys.size() < static_cast<size_t>(tuning::kPartARows)) keys.push_back(-1);
  Bytes out(size_t{tuning::kPartARows} * tuning::kPartAWords * 4);
  Rng rng(s.seed, kStreamPartA);
  for (size_t r = 0; r < keys.size(); ++r) {
    int32_t row[tuning::kPartAWords] = {keys[r]};
    // Words after the key are identifiers picked at random, with repeats allowed.
    for (int i = 1; i < tuning::kPartAWords; ++i) row[i] = ids[rng.below(static_cast<uint32_t>(ids.size()))];
    if (keys[r] == -1) {
      // Filler rows name identifiers 0..9 and then 1. This assumes kPartAWords is 12, the key plus
      // 11 identifiers. The draws above still happen, so later rows are unaffected.
      static const int32_t kFallback[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
      std::memcpy(row + 1, kFallback, sizeof kFallback);
    }
    // A known row matches by key and replaces the whole row; a known row keyed -1 replaces every
    // filler row.
    for (size_t i = 0; i < s.knownPartACount; ++i)
      if (s.knownPartA[i].value[0] == keys[r]) std::memcpy(row, s.knownPartA[i].value, sizeof row);
    for (int w = 0; w < tuning::kPartAWords; ++w) put_i32(out, (r * tuning::kPartAWords + static_cast<size_t>(w)) * 4, row[w]);
  }
  return out;
}

Bytes make_triples(const SensorData& s) {
  Bytes out(static_cast<size_t>(s.sensorTriples) * 12);
  Rng rng(s.seed, kStreamTriples);
  for (int t = 0; t < s.sensorTriples; ++t) {
    // The first value never equals the neutral gain, so no sensor triple
    // looks like the neutral filler that follows.
    int32_t v[3] = {rng.between(520, 1420), tuning::kNeutralGain, rng.between(480, 1120)};
    for (size_t i = 0; i < s.knownTripleCount; ++i)
      if (s.knownTriples[i].index == t) std::memcpy(v, s.knownTriples[i].value, sizeof v);
    for (int j = 0; j < 3; ++j) put_i32(out, static_cast<size_t>(t * 3 + j) * 4, v[j]);
  }
  return out;
}

Bytes make_flicker(const SensorData& s) {
  FlickerRow rows[tuning::kFlickerRows] = {};
  Rng rng(s.seed, kStreamFlicker);
  // The last few modes repeat their ratio-1 row for ratio 2, so the sensor
  // ends up with its stated number of distinct rows.
  int firstRepeatedMode = 10 - (tuning::kFlickerRows - s.flickerDistinctRows);
  for (int mode = 0; mode < 10; ++mode) {
    for (int bin = 1; bin <= 2; ++bin) {
      // Rows are stored mode-major: the index is mode * 2 + bin - 1, so row 0 is mode 0 at ratio
      // 1, and rows[mode * 2] is the ratio-1 row of the same mode.
      FlickerRow& row = rows[mode * 2 + bin - 1];
      if (bin == 2 && mode >= firstRepeatedMode) {
        // Copies the whole row, coefficients included, and draws nothing.
        row = rows[mode * 2];
        continue;
      }
      const tuning::KnownFlickerRow* known = nullptr;
      for (size_t i = 0; i < s.knownFlickerCount; ++i)
        if (s.knownFlicker[i].mode == mode && s.knownFlicker[i].binRatio == bin) known = &s.knownFlicker[i];
      if (known) {
        std::memcpy(row.levels, known->levels, sizeof row.levels);
        row.index120 = known->index120;
        row.index100 = known->index100;
      } else if (shares_base_levels(mode, bin) && !(mode == 0 && bin == 1)) {
        std::memcpy(row.levels, rows[0].levels, sizeof row.levels);
        row.index120 = rows[0].index120;
        row.index100 = rows[0].index100;
      } else {
        // Draws again until the levels differ from row 0. Row 0 is drawn once, so no unshared row
        // repeats the base levels.
        do random_levels(rng, row);
        while (!(mode == 0 && bin == 1) && same_levels(row, rows[0]));
      }
      // Known rows take coefficients 0, 1 and 8..15 from SensorData without drawing. Words 2..7
      // and 16..23 are the same fixed values in every row.
      row.coefficients[0] = known ? known->coefficients0to1[0] : rng.between(0, 40);
      row.coefficients[1] = known ? known->coefficients0to1[1] : rng.between(0, 60);
      std::memcpy(row.coefficients + 2, kFixedCoefficients2to7, sizeof kFixedCoefficients2to7);
      for (int j = 0; j < 8; ++j)
        row.coefficients[8 + j] = known ? known->coefficients8to15[j]
                                        : (j % 4 == 3 ? rng.between(-900, -300) : rng.between(200, 3200));
      std::memcpy(row.coefficients + 16, kFixedCoefficients16to23, sizeof kFixedCoefficients16to23);
    }
  }
  // Counts distinct serialised rows. Any count other than flickerDistinctRows throws rather than
  // yielding a table with the wrong number of rows.
  std::set<std::vector<int32_t>> distinct;
  Bytes out(sizeof(FlickerParams) * tuning::kFlickerRows);
  for (int r = 0; r < tuning::kFlickerRows; ++r) {
    std::vector<int32_t> words;
    for (uint32_t v : rows[r].levels) words.push_back(static_cast<int32_t>(v));
    for (int32_t v : rows[r].coefficients) words.push_back(v);
    words.push_back(static_cast<int32_t>(rows[r].index120));
    words.push_back(static_cast<int32_t>(rows[r].index100));
    // Word w of row r goes at r * sizeof(FlickerParams) + 4w. Any bytes of a row past its 35 words
    // keep the zeros the vector was created with.
    for (size_t w = 0; w < words.size(); ++w) put_i32(out, sizeof(FlickerParams) * static_cast<size_t>(r) + w * 4, words[w]);
    distinct.insert(words);
  }
  if (distinct.size() != static_cast<size_t>(s.flickerDistinctRows))
    throw std::runtime_error("flicker rows: wrong number of distinct rows");
  return out;
}

const std::vector<BlobKind>& blob_kinds() {
  // Built once, on the first call. The AE parts wrap make_ae_part in captureless lambdas, which
  // convert to the plain function pointer that BlobKind holds.
  static const std::vector<BlobKind> kinds = {
      {"type0", make_type0},
      {"type2", make_type2},
      {"type6", make_type6},
      {"type10", make_type10},
      {"type7", make_type7_tables},
      {"ae_part1", [](const SensorData& s) { return make_ae_part(s, 1); }},
      {"ae_part2", [](const SensorData& s) { return make_ae_part(s, 2); }},
      {"ae_part3", [](const SensorData& s) { return make_ae_part(s, 3); }},
      {"ae_part4", [](const SensorData& s) { return make_ae_part(s, 4); }},
      {"awb", make_awb},
      {"tables3200", make_tables3200},
      {"entry_headers", make_entry_headers},
      {"entry_tables", make_entry_tables},
      {"entries252", make_entries252},
      {"part_a", make_part_a},
      {"triples", make_triples},
      {"flicker", make_flicker},
  };
  return kinds;
}

}  // namespace tuning_gen
