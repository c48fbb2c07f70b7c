// The portrait network's model data, generated at build time (or taken from
// a trained blob) and embedded read-only: the weight block, the weight and
// per-layer quadruples, and the layer assignment text.
#pragma once

#include <cstdint>

#include "net_graph.h"
#include "portrait_graph.h"

struct _workspace_;

#define PORTRAIT_EMBEDDED extern "C" __attribute__((visibility("hidden"))) const

PORTRAIT_EMBEDDED uint8_t portrait_model_data[PORTRAIT_MODEL_BYTES];
PORTRAIT_EMBEDDED char portrait_selection_text[PORTRAIT_SELECTION_BYTES + 1];
// One quadruple per weight array (binder) and per layer in run order (runner).
PORTRAIT_EMBEDDED net_quant portrait_weight_quant[PORTRAIT_WEIGHTS];
PORTRAIT_EMBEDDED net_quant portrait_layer_quant[PORTRAIT_LAYERS];

// The binder over another copy of the weight block (tests bind altered copies).
int32_t portrait_net_bind(_workspace_* ws, const uint8_t* model_data);
