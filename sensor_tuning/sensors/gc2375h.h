// Tuning data of the gc2375h sensor. It serves no type-7 records.
#pragma once

#include "sensor_data.h"

namespace tuning {

inline constexpr SensorData kGc2375hData = {
    0x9c2375b1u,  // seed
    32,
    20,
    0, 0, 0,
    0,
    20,
    false,
    {9, 95, 18, 24, 30, 35, 250, 250, 250, 250, 10, 20, 50, 70, 400, 300, 200,
     100, 0, 100, 100, 100, 100, 100, 100, 5, 9, 11, 13, 15, 1, 3, 5, 7},
    27,
    nullptr, 0,
    nullptr,
    nullptr, 0,
    nullptr, 0,
    nullptr, 0,
    12,
};

}  // namespace tuning
