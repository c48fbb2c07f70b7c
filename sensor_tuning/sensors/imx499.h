// Tuning data of the imx499 sensor.
#pragma once

#include "sensor_data.h"

namespace tuning {

inline constexpr SensorData kImx499Data = {
    0x1d0499e7u,  // seed
    32,
    -15,
    9408, 527, 783,
    0x39b4d771u,
    20,
    false,
    {9, 95, 2, 5, 10, 15, 250, 250, 250, 250, 10, 20, 40, 50, 100, 100, 100,
     100, 0, 100, 100, 100, 100, 100, 100, 5, 9, 11, 13, 15, 1, 3, 5, 7},
    27,
    nullptr, 0,
    nullptr,
    nullptr, 0,
    nullptr, 0,
    nullptr, 0,
    16,
};

}  // namespace tuning
