// Graph description of the portrait network (128x128 RGB in, 2-channel scores
// out): a width-0.35 inverted-residual encoder and a four-level refinement
// decoder, 324 layers.
#pragma once

#include "net_graph.h"

constexpr int32_t PORTRAIT_LAYERS = 324;
constexpr int32_t PORTRAIT_WEIGHTS = 287;
constexpr int32_t PORTRAIT_BLOBS = 358;
constexpr uint32_t PORTRAIT_MODEL_BYTES = 763316;
constexpr uint32_t PORTRAIT_SELECTION_BYTES = 4518;
constexpr int32_t PORTRAIT_INPUT_SIZE = 128;
// Implementation ids of the layer assignment: float layers, quantised layers.
constexpr int32_t PORTRAIT_FLOAT_IMPL = 28;
constexpr int32_t PORTRAIT_QUANT_IMPL = 30;
// Convolutions 1..9 (layers up to number 19) have float weights.
constexpr int32_t PORTRAIT_FLOAT_CONVS = 9;

// Built once, on first use.
const net_graph& portrait_graph();
