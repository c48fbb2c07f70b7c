// Tuning library of the gc2375h sensor.
#include "sensors/gc2375h.h"
#include "tuning_core.h"

TUNING_SENSOR_LIBRARY(9078, gc2375hkx4417mipiraw, tuning::kGc2375hData)
