// What the quantised backend ("QOPT") takes from this one: the NHWC bilinear
// resize it registers as its own interp entry, and the GEMM thread groups'
// contexts its fully connected layer runs on.
#pragma once

#include "lowp_context.h"
#include "lowp_interp.h"
