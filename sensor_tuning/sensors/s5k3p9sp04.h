// Tuning data of the s5k3p9sp04 sensor.
#pragma once

#include "sensor_data.h"

namespace tuning {

// Each row pairs an index with three values; 512 equals kNeutralGain, the value build_type1 writes
// into every triple slot a sensor leaves unfilled.
inline constexpr KnownTriple kS5k3p9sp04Triples[] = {
    {0, {512, 512, 512}},
    {1, {1318, 512, 915}},
    {2, {1221, 512, 978}},
    {3, {1226, 512, 974}},
    {30, {540, 512, 512}},
};

// The 37 ids rise with gaps, so from position 11 on, where id 12 stands, an id differs from its
// position.
inline constexpr int32_t kS5k3p9sp04EntryIds[37] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 14, 16, 18, 20, 22, 23, 28,
    29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 47,
};

// Each row pairs a position in kS5k3p9sp04EntryIds with eight header words, kEntryHeaderWords,
// whose first word is the id at that position: position 11 gives 12, position 16 gives 22.
inline constexpr KnownEntryHeader kS5k3p9sp04Headers[] = {
    {0, {0, 152, -20, 103, -47, 90, -50, 0}},
    {1, {1, 152, -20, 103, -47, 90, -30, 0}},
    {11, {12, 101, -20, 103, 3, 90, 0, 100}},
    {16, {22, 101, -20, 53, -47, 0, 0, 3200}},
};

// Each row holds twelve words, the kPartAWords of one part-A row.
inline constexpr KnownPartARow kS5k3p9sp04PartA[] = {
    {{1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 32}},
    {{7, 36, 36, 2, 3, 4, 5, 6, 7, 8, 9, 36}},
};

// The last two numbers of a row are the positions of 120 and 100 in its nine levels, as in
// FlickerParams: the first row holds 120 at 2 and 100 at 1, hence 2, 1.
inline constexpr KnownFlickerRow kS5k3p9sp04Flicker[] = {
    {0, 1, {70, 100, 120, 140, 160, 170, 190, 210, 230}, {23, 24},
     {911, 510, 953, -446, 1086, 537, 1419, -520}, 2, 1},
    {2, 1, {70, 80, 90, 100, 120, 130, 140, 160, 170}, {24, 52},
     {1145, 406, 758, -387, 1365, 427, 1129, -462}, 4, 3},
    {3, 2, {100, 120, 130, 140, 160, 170, 190, 210, 230}, {29, 0},
     {256, 1811, 3383, -770, 306, 1908, 5036, -844}, 1, 0},
};

inline constexpr SensorData kS5k3p9sp04Data = {
    0x53a9e104u,  // seed
    37,
    20,
    7680, 519, 575,
    0x7a1f0c33u,  // type-7 tables shared with hi846
    24,
    true,
    {9, 95, 2, 5, 10, 15, 250, 250, 250, 250, 10, 20, 40, 50, 100, 100, 100,
     100, 0, 100, 100, 100, 100, 100, 100, 5, 9, 11, 13, 15, 1, 3, 5, 7},
    31,
    kS5k3p9sp04Triples, sizeof kS5k3p9sp04Triples / sizeof kS5k3p9sp04Triples[0],
    kS5k3p9sp04EntryIds,
    kS5k3p9sp04Headers, sizeof kS5k3p9sp04Headers / sizeof kS5k3p9sp04Headers[0],
    kS5k3p9sp04PartA, sizeof kS5k3p9sp04PartA / sizeof kS5k3p9sp04PartA[0],
    kS5k3p9sp04Flicker, sizeof kS5k3p9sp04Flicker / sizeof kS5k3p9sp04Flicker[0],
    16,
};

}  // namespace tuning
