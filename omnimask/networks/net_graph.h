// Graph description of a compiled-in network: one record per layer (kind,
// name, tensors, parameter record, weight index) and one per weight array
// (element type, dims, place in the model data). The same description drives
// the binder, the runner, the model-data generator and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opp_params.h"

enum net_op : uint8_t {
  NET_DATA,          // ops_data: input, mean weight, scale
  NET_CONV,          // ops_conv (also depthwise)
  NET_RELU,          // ops_relu
  NET_RELUMA,        // ops_reluma with `value` as the maximum
  NET_ESUM,          // ops_esum over 2..3 inputs
  NET_MAXPOOL,       // ops_maxpooling, no index tensor
  NET_INTERP,        // ops_interp to out_h x out_w, or to the size of `size_ref` when it is set
  NET_AVGPOOL,       // ops_avgpooling
  NET_INNERPRODUCT,  // ops_innerproduct: weight, bias at weight + 1
  NET_SOFTMAX,       // ops_softmax
  NET_MASK,          // ops_mask_postprocessor: one input, one output, no record
};

enum net_dtype : uint8_t { NET_F32, NET_U8, NET_I32, NET_F16, NET_PLACEHOLDER };

// Tensor references: blob slot k is k >= 0; the network input and outputs
// have negative codes.
constexpr int32_t NET_INPUT = -1;
constexpr int32_t net_output_ref(int32_t k) { return -2 - k; }
constexpr bool net_is_output(int32_t ref) { return ref <= -2; }
constexpr int32_t net_output_index(int32_t ref) { return -2 - ref; }

// A quantisation quadruple as stored in the model data (16 bytes, little endian).
struct net_quant {
  float min;
  float max;
  float scale;
  int32_t zero_point;
};
static_assert(sizeof(net_quant) == 16, "quadruples are stored as four 32-bit fields");

constexpr int32_t NET_MAX_INPUTS = 3;

struct net_layer {
  std::string name;
  net_op op = NET_DATA;
  int32_t number = 0;  // the number in the name; 0 for "data"
  int32_t input_count = 0;
  int32_t inputs[NET_MAX_INPUTS] = {0, 0, 0};
  int32_t output = 0;
  int32_t weight = -1;           // conv: weight index, bias at weight + 1; data: the mean
  int32_t channels = 0;          // output channel count
  int32_t out_h = 0, out_w = 0;  // resize target (at the graph's input size)
  // Resize whose target is the h and w of this tensor at run time.
  bool size_from_ref = false;
  int32_t size_ref = 0;
  float value = 0.0f;  // data: scale; reluma: maximum
  opp_conv conv{};
  opp_pooling pool{};
  opp_interp interp{};
  // Blobs whose last reader this layer is, released after it in this order.
  int32_t release_count = 0;
  int32_t releases[NET_MAX_INPUTS] = {0, 0, 0};
  int32_t impl = 0;  // implementation id of the layer assignment text (0: none)

  bool in_place() const { return input_count == 1 && inputs[0] == output; }
};

struct net_weight {
  net_dtype type = NET_F32;
  int32_t n = 1, c = 1, h = 1, w = 1;
  uint32_t offset = 0;  // bytes from the start of the model data
  uint32_t bytes = 0;
  int32_t layer = -1;  // index of the layer that reads it
  bool bias = false;
  std::string name;  // empty: bound without a name

  int32_t count() const { return n * c * h * w; }
};

struct net_graph {
  const char* model_name = "";
  int32_t input_n = 1, input_c = 3, input_h = 0, input_w = 0;
  int32_t blob_count = 0;
  int32_t output_count = 0;
  std::vector<net_layer> layers;  // run order
  std::vector<net_weight> weights;
  uint32_t data_bytes = 0;
  // The layer whose output is copied into outputs[0] after the run, then
  // released with its input; -1 when the layers write the outputs themselves.
  int32_t result_layer = -1;
  // Order of the layer assignment text's lines (indices into layers).
  std::vector<int32_t> selection_order;

  // Index of the layer of that name, or -1.
  int32_t find(const std::string& name) const;
};

// The layer assignment text: a line feed, then "name:id\n" per layer in
// selection order; empty when no layer has an id.
std::string net_selection_text(const net_graph& g);

// Bytes of one element of a weight array.
uint32_t net_dtype_size(net_dtype type);

// For every layer input (index i * NET_MAX_INPUTS + k) the index of the
// layer that wrote that tensor last before layer i, or -1 for the network
// input: the layer whose quadruple the input carries.
std::vector<int32_t> net_input_producers(const net_graph& g);

// Sets every layer's releases: the blobs among reads[i] (one list per layer,
// tensor refs; negative ones are not blobs) that no later layer reads, in the
// order of layer i's reads. A layer may read more than its inputs (a size
// reference, say). Layer `keep` reads but releases nothing.
void net_set_releases(net_graph& g, const std::vector<std::vector<int32_t>>& reads, int32_t keep = -1);
