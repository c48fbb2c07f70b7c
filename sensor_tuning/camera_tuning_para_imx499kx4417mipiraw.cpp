// Tuning library of the imx499 sensor.
#include "sensors/imx499.h"
#include "tuning_core.h"

TUNING_SENSOR_LIBRARY(1178, imx499kx4417mipiraw, tuning::kImx499Data)
