// Tuning library of the hi846 sensor.
#include "sensors/hi846.h"
#include "tuning_core.h"

TUNING_SENSOR_LIBRARY(2119, hi846kx4417mipiraw, tuning::kHi846Data)
