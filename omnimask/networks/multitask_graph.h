// Graph descriptions of the two multi-task networks (256x256 RGB in): a
// width-1.0 inverted-residual encoder and three decoders of one structure,
// each ending in a mask layer; t2 adds a scene head of 8 scores.
#pragma once

#include <cstdint>
#include <vector>

#include "net_graph.h"

enum multitask_net : uint8_t { MULTITASK_T2, MULTITASK_T7 };

constexpr int32_t MULTITASK_INPUT_SIZE = 256;
constexpr int32_t T2_LAYERS = 611;
constexpr int32_t T7_LAYERS = 608;
constexpr int32_t T2_WEIGHTS = 509;
constexpr int32_t T7_WEIGHTS = 507;
constexpr int32_t T2_BLOBS = 742;
constexpr int32_t T7_BLOBS = 738;
constexpr int32_t T2_OUTPUTS = 4;
constexpr int32_t T7_OUTPUTS = 3;
// Bytes of the weight arrays without the data layer's mean.
constexpr uint32_t T2_ARRAY_BYTES = 8181416;
constexpr uint32_t T7_ARRAY_BYTES = 16100124;
// Every array starts on this boundary in the model data.
constexpr uint32_t MULTITASK_ARRAY_ALIGN = 16;

// What a convolution does in the decoder structure; the generator of the
// brightness weights decides from it which layers carry the signal.
enum multitask_conv_role : uint8_t {
  MT_NONE,      // not a convolution
  MT_MAIN,      // on the main line: stem, expansions, depthwise, projections without a sum
  MT_RESIDUAL,  // projection of an encoder block that ends in a sum, or a residual-unit conv
  MT_POOL,      // a convolution of a chained pooling unit
  MT_ADAPTER,   // a level adapter (level and decoder in the tag)
  MT_DECODER,   // decoder line: reduction, upsampling and head convolutions
  MT_SCENE,     // the scene head's inner product (t2)
};

struct multitask_tag {
  multitask_conv_role role = MT_NONE;
  int8_t level = 0;    // 1..4 for decoder layers
  int8_t decoder = 0;  // 1..3 for decoder layers
};

// Built once, on first use.
const net_graph& multitask_graph(multitask_net net);
// One tag per layer of the graph, in run order.
const std::vector<multitask_tag>& multitask_tags(multitask_net net);
