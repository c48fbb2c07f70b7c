// The portrait graph from its building units. Layers are declared by the
// number in their name with their inputs by number; the run order is the
// ascending number order, and slots, in-place relus, releases and weight
// offsets follow from the wiring.
#include "portrait_graph.h"

#include <algorithm>
#include <map>

#include "networks.h"

namespace {

struct proto {
  net_op op;
  std::vector<int> inputs;  // layer numbers; -1 is the network input
  int channels = 0;
  int kernel = 0, stride = 1;
  bool depthwise = false;
  int size = 0;  // resize target
};

class builder {
 public:
  std::map<int, proto> layers;

  int channels(int number) const { return number < 0 ? 3 : layers.at(number).channels; }

  int add(int number, net_op op, std::vector<int> inputs, int channels) {
    proto p;
    p.op = op;
    p.inputs = std::move(inputs);
    p.channels = channels;
    layers[number] = p;
    return number;
  }
  int conv(int number, int in, int out_c, int kernel, int stride = 1) {
    add(number, NET_CONV, {in}, out_c);
    layers[number].kernel = kernel;
    layers[number].stride = stride;
    return number;
  }
  int dw(int number, int in, int stride) {
    conv(number, in, channels(in), 3, stride);
    layers[number].depthwise = true;
    return number;
  }
  int relu(int number, int in) { return add(number, NET_RELU, {in}, channels(in)); }
  int relu6(int number, int in) { return add(number, NET_RELUMA, {in}, channels(in)); }
  int join(int number, std::vector<int> in) {
    const int c = channels(in[0]);
    return add(number, NET_ESUM, std::move(in), c);
  }
  int maxpool(int number, int in) { return add(number, NET_MAXPOOL, {in}, channels(in)); }
  int resize(int number, int in, int size) {
    add(number, NET_INTERP, {in}, channels(in));
    layers[number].size = size;
    return number;
  }

  // Inverted-residual block: expansion a, its relu r, depthwise r+1, relu
  // r+3, projection r+4, residual join when `join_number` is not 0.
  int block(int a, int r, int x, int expand, int out_c, int stride, int join_number) {
    conv(a, x, expand, 1);
    relu6(r, a);
    dw(r + 1, r, stride);
    relu6(r + 3, r + 1);
    conv(r + 4, r + 3, out_c, 1);
    return join_number ? join(join_number, {r + 4, x}) : r + 4;
  }
  // Residual convolution unit on x, layers r..r+3 and join j; `x_first`
  // gives the join's input order.
  int rcu(int r, int x, int width, int j, bool x_first) {
    relu(r, x);
    conv(r + 1, r, width, 3);
    relu(r + 2, r + 1);
    conv(r + 3, r + 2, width, 3);
    return x_first ? join(j, {x, r + 3}) : join(j, {r + 3, x});
  }
  // A run of RCUs numbered 5 apart, alternating the join order; `done` RCUs
  // of the run came before.
  int rcus(int first, int count, int x, int width, int done = 0) {
    for (int i = 0; i < count; ++i) {
      x = rcu(first + 5 * i, x, width, first + 5 * i + 4, (done + i) % 2 == 0);
    }
    return x;
  }
  // Chained residual pooling on x, layers c..c+5.
  int crp(int c, int x, int width) {
    relu(c, x);
    maxpool(c + 1, c);
    conv(c + 2, c + 1, width, 3);
    maxpool(c + 3, c + 2);
    conv(c + 4, c + 3, width, 3);
    return join(c + 5, {c, c + 2, c + 4});
  }
  int adapter(int a, int x, int width) {
    conv(a, x, width, 1);
    return relu(a + 1, a);
  }
};

const char* kind_name(const proto& p) {
  switch (p.op) {
    case NET_DATA:
      return "data";
    case NET_CONV:
      return p.depthwise ? "depthwise_conv2d" : "conv2d";
    case NET_RELU:
    case NET_RELUMA:
      return "relu";
    case NET_ESUM:
      return "join_add";
    case NET_MAXPOOL:
      return "maxpooling";
    case NET_INTERP:
      return "bilinear";
    default:
      break;
  }
  return "";
}

void declare(builder& b) {
  b.add(0, NET_DATA, {-1}, 3);
  // Encoder.
  b.conv(1, 0, 16, 3, 2);
  b.relu6(2, 1);
  b.dw(3, 2, 1);
  b.relu6(5, 3);
  b.conv(6, 5, 8, 1);
  int x = b.block(7, 8, 6, 48, 8, 2, 0);
  const int f1 = b.block(13, 14, x, 48, 8, 1, 19);
  x = b.block(20, 27, f1, 48, 16, 2, 0);
  x = b.block(32, 33, x, 96, 16, 1, 55);
  const int f2 = b.block(56, 57, x, 96, 16, 1, 62);
  x = b.block(63, 68, f2, 96, 24, 2, 0);
  x = b.block(73, 74, x, 144, 24, 1, 96);
  x = b.block(97, 98, x, 144, 24, 1, 103);
  x = b.block(104, 105, x, 144, 24, 1, 110);
  x = b.block(111, 112, x, 144, 32, 1, 0);
  x = b.block(117, 118, x, 192, 32, 1, 123);
  const int f3 = b.block(124, 125, x, 192, 32, 1, 130);
  x = b.block(131, 138, f3, 192, 56, 2, 0);
  x = b.block(143, 144, x, 336, 56, 1, 166);
  x = b.block(167, 168, x, 336, 56, 1, 173);
  x = b.block(174, 175, x, 336, 112, 1, 0);
  b.conv(180, x, 1280, 1);
  const int f4 = b.relu6(181, 180);

  // Decoder levels 1..3 up to their fusion (they run interleaved with the
  // encoder by number); the first RCU of each level is numbered apart from its join.
  x = b.adapter(21, f1, 16);
  x = b.rcu(23, x, 16, 38, true);
  x = b.rcus(39, 3, x, 16, 1);
  const int l1 = b.conv(54, x, 16, 3);
  x = b.rcu(64, f2, 16, 79, true);
  x = b.rcus(80, 3, x, 16, 1);
  const int l2 = b.conv(95, x, 16, 3);
  x = b.adapter(132, f3, 16);
  x = b.rcu(134, x, 16, 149, true);
  x = b.rcus(150, 3, x, 16, 1);
  const int l3 = b.conv(165, x, 16, 3);

  // Level 4, then levels 3, 2, 1 finish.
  x = b.adapter(182, f4, 32);
  x = b.rcus(184, 4, x, 32);
  x = b.crp(204, x, 32);
  x = b.rcus(210, 2, x, 32);
  x = b.adapter(220, x, 16);
  x = b.rcus(222, 4, x, 16);
  x = b.resize(243, b.conv(242, x, 16, 3), 8);
  x = b.crp(245, b.join(244, {x, l3}), 16);
  x = b.rcus(251, 6, x, 16);
  x = b.resize(282, b.conv(281, x, 16, 3), 16);
  x = b.crp(284, b.join(283, {x, l2}), 16);
  x = b.rcus(290, 6, x, 16);
  x = b.resize(321, b.conv(320, x, 16, 3), 32);
  x = b.crp(323, b.join(322, {x, l1}), 16);
  x = b.rcus(329, 2, x, 16);
  b.resize(340, b.conv(339, x, 2, 1), PORTRAIT_INPUT_SIZE);
}

net_graph build() {
  builder b;
  declare(b);

  net_graph g;
  g.model_name = portrait_model_name;
  g.input_n = 1;
  g.input_c = 3;
  g.input_h = g.input_w = PORTRAIT_INPUT_SIZE;
  g.blob_count = PORTRAIT_BLOBS;
  g.output_count = 1;

  // Readers per layer number decide which relus work in place.
  std::map<int, int> readers;
  for (const auto& [number, p] : b.layers) {
    for (int in : p.inputs) ++readers[in];
  }

  std::map<int, int> ref_of;  // layer number -> tensor it writes
  std::map<int, int> index_of;
  ref_of[-1] = NET_INPUT;
  int next_slot = 0;
  int conv_count = 0;
  const int last_number = b.layers.rbegin()->first;

  // Weight 0 is the data layer's mean.
  net_weight mean;
  mean.type = NET_F32;
  mean.n = mean.c = mean.h = 1;
  mean.w = 3;
  mean.layer = 0;
  g.weights.push_back(mean);

  for (const auto& [number, p] : b.layers) {
    net_layer l;
    l.op = p.op;
    l.number = number;
    l.name = number == 0 ? std::string("data") : std::string(kind_name(p)) + "/" + std::to_string(number);
    l.channels = p.channels;
    l.input_count = static_cast<int32_t>(p.inputs.size());
    for (size_t i = 0; i < p.inputs.size(); ++i) l.inputs[i] = ref_of.at(p.inputs[i]);
    const bool relu = p.op == NET_RELU || p.op == NET_RELUMA;
    if (relu && readers[p.inputs[0]] == 1) {
      l.output = l.inputs[0];
    } else {
      l.output = number == last_number ? PORTRAIT_BLOBS - 1 : next_slot++;
    }
    ref_of[number] = l.output;
    index_of[number] = static_cast<int>(g.layers.size());
    l.impl = number <= 19 ? PORTRAIT_FLOAT_IMPL : PORTRAIT_QUANT_IMPL;

    switch (p.op) {
      case NET_DATA:
        l.weight = 0;
        l.value = 0.0078125f;
        break;
      case NET_RELUMA:
        l.value = 6.0f;
        break;
      case NET_CONV: {
        ++conv_count;
        const int in_c = b.channels(p.inputs[0]);
        const bool s2 = p.stride == 2;
        const int pad_before = p.kernel == 3 && !s2 ? 1 : 0;
        const int pad_after = p.kernel == 3 ? 1 : 0;
        l.conv = opp_conv{p.channels, p.kernel, p.kernel, pad_before, pad_before, pad_after,
                          pad_after,  p.stride, p.stride, 1,          1,          p.depthwise ? in_c : 1,
                          0,          1,        0,        -1.0f};
        l.weight = static_cast<int32_t>(g.weights.size());
        const bool is_float = conv_count <= PORTRAIT_FLOAT_CONVS;
        net_weight w;
        w.type = is_float ? NET_F32 : NET_U8;
        w.n = p.channels;
        w.c = p.depthwise ? 1 : in_c;
        w.h = w.w = p.kernel;
        w.layer = static_cast<int32_t>(g.layers.size());
        net_weight bias;
        bias.type = is_float ? NET_F32 : NET_I32;
        bias.n = bias.c = bias.h = 1;
        bias.w = p.channels;
        bias.layer = w.layer;
        bias.bias = true;
        g.weights.push_back(w);
        g.weights.push_back(bias);
        break;
      }
      case NET_MAXPOOL:
        l.pool = opp_pooling{5, 5, 1, 1, 2, 2, 2, 2};
        break;
      case NET_INTERP:
        l.out_h = l.out_w = p.size;
        l.interp.align_corners = 0;
        break;
      default:
        break;
    }
    g.layers.push_back(l);
  }

  uint32_t offset = 0;
  for (net_weight& w : g.weights) {
    w.offset = offset;
    w.bytes = static_cast<uint32_t>(w.count()) * net_dtype_size(w.type);
    offset += w.bytes;
  }
  g.data_bytes = offset;

  // Release each blob after its last reader; an in-place relu reads its own
  // output and releases nothing. The result layer's tensors go after the hand-over.
  std::vector<std::vector<int32_t>> reads(g.layers.size());
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (!l.in_place()) reads[i].assign(l.inputs, l.inputs + l.input_count);
  }
  g.result_layer = static_cast<int32_t>(g.layers.size()) - 1;
  net_set_releases(g, reads, g.result_layer);

  // The assignment text lists the clipped relu of each expansion at a branch
  // point right after its convolution.
  std::vector<int> order;
  for (size_t i = 0; i < g.layers.size(); ++i) order.push_back(static_cast<int>(i));
  for (const auto& [relu, conv] : std::vector<std::pair<int, int>>{{27, 20}, {68, 63}, {138, 131}}) {
    const int r = index_of.at(relu), c = index_of.at(conv);
    order.erase(std::find(order.begin(), order.end(), r));
    order.insert(std::find(order.begin(), order.end(), c) + 1, r);
  }
  g.selection_order.assign(order.begin(), order.end());
  return g;
}

}  // namespace

const net_graph& portrait_graph() {
  static const net_graph graph = build();
  return graph;
}
