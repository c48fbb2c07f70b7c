// Tuning library of the s5k3p9sp04 sensor.
#include "sensors/s5k3p9sp04.h"
#include "tuning_core.h"

TUNING_SENSOR_LIBRARY(12555, s5k3p9sp04kx4417v2mipiraw, tuning::kS5k3p9sp04Data)
