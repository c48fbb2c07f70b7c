// Tuning data of the hi846 sensor.
#pragma once

#include "sensor_data.h"

namespace tuning {

inline constexpr SensorData kHi846Data = {
    0x48c61a2du,  // seed
    35,
    20,
    7680, 519, 575,
    0x7a1f0c33u,  // type-7 tables shared with s5k3p9sp04
    22,
    false,
    {9, 95, 2, 5, 10, 15, 250, 250, 250, 250, 10, 20, 40, 50, 100, 100, 100,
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
