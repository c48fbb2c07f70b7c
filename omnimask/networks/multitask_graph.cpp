// The multi-task graphs from their building units, appended in run order.
// Layers are named by their t2 numbers; t7 has no scene head and numbers
// every layer from 265 up to the mask layers three lower. Slots, releases and
// weight offsets follow from the wiring.
#include "multitask_graph.h"

#include <algorithm>
#include <map>
#include <string>

#include "networks.h"

namespace {

constexpr int kData = 0;

uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

class builder {
 public:
  builder(multitask_net net, net_graph& g, std::vector<multitask_tag>& tags) : net_(net), g_(g), tags_(tags) {
    ref_of_[kData] = 0;
    channels_of_[kData] = 3;
    size_of_[kData] = MULTITASK_INPUT_SIZE;
    next_slot_ = 1;
  }

  bool t2() const { return net_ == MULTITASK_T2; }
  const char* model() const { return t2() ? t2_model_name : t7_model_name; }
  int number(int n) const { return !t2() && n >= 265 && n < 641 ? n - 3 : n; }

  // Slot 0 and weight 0: the data layer and its mean.
  void data() {
    net_layer l;
    l.name = "data";
    l.op = NET_DATA;
    l.input_count = 1;
    l.inputs[0] = NET_INPUT;
    l.output = 0;
    l.weight = 0;
    l.channels = 3;
    l.value = 1.0f;
    net_weight mean;
    mean.type = t2() ? NET_F16 : NET_F32;
    mean.w = 3;
    mean.layer = 0;
    mean.name = std::string(model()) + "_mean_data_data";
    mean.bytes = 3 * net_dtype_size(mean.type);
    g_.weights.push_back(mean);
    push(l, {}, kData, multitask_tag{}, 3, MULTITASK_INPUT_SIZE, true);
  }

  int conv(int n, int in, int out_c, int kernel, int stride, multitask_tag tag, bool depthwise = false) {
    const int in_c = channels_of_.at(in);
    const bool s2 = stride == 2;
    const int before = kernel == 3 && !s2 ? 1 : 0;
    const int after = kernel == 3 ? 1 : 0;
    net_layer l = layer(NET_CONV, depthwise ? "depthwise_conv2d" : "conv2d", n, {in});
    l.channels = out_c;
    l.conv = opp_conv{out_c, kernel, kernel, before, before, after,
                      after, stride, stride, 1,      1,      depthwise ? in_c : 1,
                      0,     1,      0,      -1.0f};
    l.weight = static_cast<int32_t>(g_.weights.size());
    const std::string suffix = l.name.substr(0, l.name.find('/')) + "_" + std::to_string(number(n)) + "_data";
    net_weight w;
    w.n = out_c;
    w.c = depthwise ? 1 : in_c;
    w.h = w.w = kernel;
    w.layer = static_cast<int32_t>(g_.layers.size());
    w.name = std::string(model()) + "_weight_" + suffix;
    net_weight b;
    b.w = out_c;
    b.layer = w.layer;
    b.bias = true;
    if (t2()) {
      // The GPU weight image with the bias texels inside; the bias entry is the placeholder.
      w.type = NET_F16;
      const uint32_t n4 = div_up(static_cast<uint32_t>(out_c), 4);
      w.bytes = depthwise ? n4 * kernel * (kernel + 1) * 8
                          : static_cast<uint32_t>(out_c) * (kernel * kernel * div_up(in_c, 4) + 1) * 8;
      b.type = NET_PLACEHOLDER;
      b.n = b.c = b.h = b.w = 0;
    } else {
      w.type = NET_F32;
      w.bytes = static_cast<uint32_t>(w.count()) * 4;
      b.type = NET_F32;
      b.name = std::string(model()) + "_bias_" + suffix;
      b.bytes = static_cast<uint32_t>(out_c) * 4;
    }
    g_.weights.push_back(w);
    g_.weights.push_back(b);
    const int size = size_of_.at(in);
    return push(l, {in}, n, tag, out_c, s2 ? (size - 2) / 2 + 1 : size);
  }
  int conv1(int n, int in, int out_c, multitask_tag tag) { return conv(n, in, out_c, 1, 1, tag); }
  int conv3(int n, int in, int out_c, multitask_tag tag) { return conv(n, in, out_c, 3, 1, tag); }
  int dw(int n, int in, int stride) { return conv(n, in, channels_of_.at(in), 3, stride, {MT_MAIN}, true); }

  int relu(int n, int in, bool in_place) {
    net_layer l = layer(NET_RELU, "relu", n, {in});
    l.channels = channels_of_.at(in);
    if (in_place) l.output = ref_of_.at(in);
    return push(l, {in}, n, {}, l.channels, size_of_.at(in), in_place);
  }

  int join(int n, int a, int b) {
    net_layer l = layer(NET_ESUM, "join_add", n, {a, b});
    l.channels = channels_of_.at(a);
    return push(l, {a, b}, n, {}, l.channels, size_of_.at(a));
  }

  int maxpool(int n, int in) {
    net_layer l = layer(NET_MAXPOOL, "maxpooling", n, {in});
    l.channels = channels_of_.at(in);
    l.pool = opp_pooling{5, 5, 1, 1, 2, 2, 2, 2};
    return push(l, {in}, n, {}, l.channels, size_of_.at(in));
  }

  // Bilinear resize of `in` to the size of `ref`, which only the runner reads.
  int resize(int n, int in, int ref, bool align_corners) {
    net_layer l = layer(NET_INTERP, "resize_bilinear_with_reference_input", n, {in});
    l.channels = channels_of_.at(in);
    l.size_from_ref = true;
    l.size_ref = ref_of_.at(ref);
    l.out_h = l.out_w = size_of_.at(ref);
    l.interp.align_corners = align_corners ? 1 : 0;
    return push(l, {in, ref}, n, {}, l.channels, size_of_.at(ref));
  }

  void scene_head(int f4) {
    net_layer mean = layer(NET_AVGPOOL, "global_mean", 262, {f4});
    mean.channels = channels_of_.at(f4);
    mean.pool = opp_pooling{8, 8, 1, 1, 0, 0, 0, 0};
    push(mean, {f4}, 262, {}, mean.channels, 1);

    net_layer ip = layer(NET_INNERPRODUCT, "innerproduct", 263, {262});
    ip.channels = 8;
    ip.weight = static_cast<int32_t>(g_.weights.size());
    net_weight w;
    w.type = NET_F16;
    w.h = channels_of_.at(262);
    w.w = 8;
    w.bytes = static_cast<uint32_t>(w.count()) * 2;
    w.layer = static_cast<int32_t>(g_.layers.size());
    w.name = std::string(model()) + "_w_innerproduct_263_data";
    net_weight b;
    b.type = NET_F16;
    b.w = 8;
    b.bytes = 16;
    b.layer = w.layer;
    b.bias = true;
    b.name = std::string(model()) + "_b_innerproduct_263_data";
    g_.weights.push_back(w);
    g_.weights.push_back(b);
    push(ip, {262}, 263, {MT_SCENE}, 8, 1);

    net_layer softmax = layer(NET_SOFTMAX, "reshape_softmax", 264, {263});
    softmax.channels = 8;
    softmax.output = net_output_ref(0);
    push(softmax, {263}, 264, {}, 8, 1, true);
  }

  // Mask head of decoder d on the resize `r`; reads, for the release rule,
  // the resize's output, its input and the data blob.
  void mask(int d, int r, int scores) {
    net_layer l = layer(NET_MASK, "mask", 640 + d, {r});
    l.channels = 1;
    l.output = net_output_ref(t2() ? d : d - 1);
    push(l, {r, scores, kData}, 640 + d, {}, 1, size_of_.at(r), true);
  }

  void finish() {
    // Weight offsets, every array aligned.
    uint32_t offset = 0;
    for (net_weight& w : g_.weights) {
      offset = div_up(offset, MULTITASK_ARRAY_ALIGN) * MULTITASK_ARRAY_ALIGN;
      w.offset = offset;
      offset += w.bytes;
    }
    g_.data_bytes = offset;

    net_set_releases(g_, reads_);
  }

 private:
  net_layer layer(net_op op, const char* kind, int n, std::vector<int> inputs) const {
    net_layer l;
    l.op = op;
    l.number = number(n);
    l.name = std::string(kind) + "/" + std::to_string(l.number);
    l.input_count = static_cast<int32_t>(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) l.inputs[k] = ref_of_.at(inputs[k]);
    l.output = -1;  // a new slot unless set
    return l;
  }

  // `reads` are layer numbers; a layer that writes in place or into an
  // output takes no slot.
  int push(net_layer& l, std::vector<int> reads, int n, multitask_tag tag, int channels = 3, int size = 0,
           bool keep_output = false) {
    if (!keep_output) l.output = next_slot_++;
    if (n != kData) {
      ref_of_[n] = l.output;
      channels_of_[n] = channels;
      size_of_[n] = size;
    }
    std::vector<int32_t> refs;
    if (!l.in_place()) {
      for (int r : reads) refs.push_back(ref_of_.at(r));
    }
    reads_.push_back(refs);
    tags_.push_back(tag);
    g_.layers.push_back(l);
    return n;
  }

  multitask_net net_;
  net_graph& g_;
  std::vector<multitask_tag>& tags_;
  std::map<int, int32_t> ref_of_;
  std::map<int, int> channels_of_;
  std::map<int, int> size_of_;
  std::vector<std::vector<int32_t>> reads_;
  int32_t next_slot_ = 0;
};

multitask_tag tag(multitask_conv_role role, int level = 0, int decoder = 0) {
  return multitask_tag{role, static_cast<int8_t>(level), static_cast<int8_t>(decoder)};
}

// The first four layers of a residual unit on x (relu into a new blob, conv,
// relu in place, conv); its sum is separate.
int unit_head(builder& b, int r, int x, int width, int level, int d) {
  b.relu(r, x, false);
  b.conv3(r + 1, r, width, tag(MT_RESIDUAL, level, d));
  b.relu(r + 2, r + 1, true);
  return b.conv3(r + 3, r + 2, width, tag(MT_RESIDUAL, level, d));
}

// A whole residual unit r..r+4; returns its sum.
int unit(builder& b, int r, int x, int width, int level, int d) {
  return b.join(r + 4, x, unit_head(b, r, x, width, level, d));
}

int units(builder& b, int r, int count, int x, int width, int level, int d) {
  for (int k = 0; k < count; ++k) x = unit(b, r + 5 * k, x, width, level, d);
  return x;
}

// Chained pooling unit q..q+6 on x.
int pooling_unit(builder& b, int q, int x, int width, int level, int d) {
  b.relu(q, x, true);
  b.maxpool(q + 1, q);
  const int g1 = b.conv3(q + 2, q + 1, width, tag(MT_POOL, level, d));
  b.maxpool(q + 3, g1);
  const int g2 = b.conv3(q + 4, q + 3, width, tag(MT_POOL, level, d));
  const int s1 = b.join(q + 5, g1, q);
  return b.join(q + 6, g2, s1);
}

// Inverted residual block numbered a (expansion), a+1 .. a+5, with its sum
// when `sum` is not 0.
int block(builder& b, int a, int x, int e, int m, int stride, int sum) {
  b.conv1(a, x, e, tag(MT_MAIN));
  b.relu(a + 1, a, true);
  b.dw(a + 2, a + 1, stride);
  b.relu(a + 4, a + 2, true);
  const int p = b.conv1(a + 5, a + 4, m, tag(sum ? MT_RESIDUAL : MT_MAIN));
  return sum ? b.join(sum, p, x) : p;
}

// A block split by the decoders' first units: expansion a, then the rest
// numbered r (relu), r+1 (depthwise), r+3 (relu), r+4 (projection).
void block_rest(builder& b, int a, int r, int m, int stride, bool has_sum) {
  b.relu(r, a, true);
  b.dw(r + 1, r, stride);
  b.relu(r + 3, r + 1, true);
  b.conv1(r + 4, r + 3, m, tag(has_sum ? MT_RESIDUAL : MT_MAIN));
}

// One decoder level on feature f: the decoders' adapters (numbers e-3 to
// e-1), the trunk's next two blocks from expansion e (e to c1 channels,
// projected to m; the second expanded to c2) interleaved with each decoder's
// first unit, then each decoder's join and two more units; p[d] receives
// decoder d's output.
void decoder_level(builder& b, int level, int f, int e, int c1, int m, int c2, int* p) {
  const int a = e - 4;
  for (int d = 1; d <= 3; ++d) b.conv3(a + d, f, 16, tag(MT_ADAPTER, level, d));
  b.conv1(e, f, c1, tag(MT_MAIN));
  for (int d = 1; d <= 3; ++d) unit_head(b, e + 1 + 4 * (d - 1), a + d, 16, level, d);
  block_rest(b, e, e + 13, m, 2, false);
  b.conv1(e + 18, e + 17, c2, tag(MT_MAIN));
  block_rest(b, e + 18, e + 19, m, 1, true);
  for (int d = 1; d <= 3; ++d) {
    const int s = e + 24 + 11 * (d - 1);
    const int x = b.join(s, a + d, e + 1 + 4 * (d - 1) + 3);
    p[d] = units(b, s + 1, 2, x, 16, level, d);
  }
}

void declare(builder& b) {
  b.data();
  // Stem, blocks 1 to 3: F1.
  b.conv(1, kData, 32, 3, 2, tag(MT_MAIN));
  b.relu(2, 1, true);
  b.dw(3, 2, 1);
  b.relu(5, 3, true);
  b.conv1(6, 5, 16, tag(MT_MAIN));
  const int x2 = block(b, 7, 6, 96, 24, 2, 0);
  const int f1 = block(b, 13, x2, 144, 24, 1, 19);

  // Level 1 of the three decoders, interleaved with blocks 4 and 5.
  int p1[4];
  decoder_level(b, 1, f1, 23, 144, 32, 192, p1);

  // F2, level 2, blocks 7 and 8.
  const int x5 = b.join(80, 46, 40);
  const int f2 = block(b, 81, x5, 192, 32, 1, 87);
  int p2[4];
  decoder_level(b, 2, f2, 91, 192, 64, 384, p2);

  // F3: blocks 8 (sum) to 13; level 3, blocks 14 and 15.
  int x = b.join(148, 114, 108);
  x = block(b, 149, x, 384, 64, 1, 155);
  x = block(b, 156, x, 384, 64, 1, 162);
  x = block(b, 163, x, 384, 96, 1, 0);
  x = block(b, 169, x, 576, 96, 1, 175);
  const int f3 = block(b, 176, x, 576, 96, 1, 182);
  int p3[4];
  decoder_level(b, 3, f3, 186, 576, 160, 960, p3);

  // F4: block 15's sum, blocks 16 and 17, the last convolution.
  x = b.join(243, 209, 203);
  x = block(b, 244, x, 960, 160, 1, 250);
  x = block(b, 251, x, 960, 320, 1, 0);
  b.conv1(257, x, 1280, tag(MT_MAIN));
  const int f4 = b.relu(258, 257, true);
  for (int d = 1; d <= 3; ++d) b.conv3(258 + d, f4, 32, tag(MT_ADAPTER, 4, d));
  if (b.t2()) b.scene_head(f4);
  for (int d = 1; d <= 3; ++d) unit_head(b, 265 + 4 * (d - 1), 258 + d, 32, 4, d);

  // Level 4 of each decoder, up to its upsampling to level 3.
  int up4[4];
  for (int d = 1; d <= 3; ++d) {
    const int s = 277 + 41 * (d - 1);
    int y = b.join(s, 258 + d, 265 + 4 * (d - 1) + 3);
    y = units(b, s + 1, 2, y, 32, 4, d);
    y = pooling_unit(b, s + 11, y, 32, 4, d);
    y = unit(b, s + 18, y, 32, 4, d);
    y = b.conv3(s + 23, y, 16, tag(MT_DECODER, 4, d));
    y = units(b, s + 24, 3, y, 16, 4, d);
    y = b.conv3(s + 39, y, 16, tag(MT_DECODER, 4, d));
    up4[d] = b.resize(s + 40, y, p3[d], true);
  }

  // Levels 3, 2 and 1 and the head, one decoder after the other.
  const int head_k[4] = {0, 2, 2, 3};
  for (int d = 1; d <= 3; ++d) {
    const int u = 400 + 75 * (d - 1);
    int y = b.join(u, p3[d], up4[d]);
    y = pooling_unit(b, u + 1, y, 16, 3, d);
    y = units(b, u + 8, 4, y, 16, 3, d);
    y = b.resize(u + 29, b.conv3(u + 28, y, 16, tag(MT_DECODER, 3, d)), p2[d], true);
    y = b.join(u + 30, p2[d], y);
    y = pooling_unit(b, u + 31, y, 16, 2, d);
    y = units(b, u + 38, 4, y, 16, 2, d);
    y = b.resize(u + 59, b.conv3(u + 58, y, 16, tag(MT_DECODER, 2, d)), p1[d], true);
    y = b.join(u + 60, p1[d], y);
    y = pooling_unit(b, u + 61, y, 16, 1, d);
    y = unit(b, u + 68, y, 16, 1, d);
    const int scores = b.conv1(u + 73, y, head_k[d], tag(MT_DECODER, 1, d));
    const int r = b.resize(u + 74, scores, kData, false);
    b.mask(d, r, scores);
  }
  b.finish();
}

struct described {
  net_graph graph;
  std::vector<multitask_tag> tags;
};

described build(multitask_net net) {
  described out;
  net_graph& g = out.graph;
  const bool t2 = net == MULTITASK_T2;
  g.model_name = t2 ? t2_model_name : t7_model_name;
  g.input_n = 1;
  g.input_c = 3;
  g.input_h = g.input_w = MULTITASK_INPUT_SIZE;
  g.blob_count = t2 ? T2_BLOBS : T7_BLOBS;
  g.output_count = t2 ? T2_OUTPUTS : T7_OUTPUTS;
  builder b(net, g, out.tags);
  declare(b);
  return out;
}

// Each network's description is built on its first use only: a handle binds one.
const described& description(multitask_net net) {
  if (net == MULTITASK_T2) {
    static const described t2 = build(MULTITASK_T2);
    return t2;
  }
  static const described t7 = build(MULTITASK_T7);
  return t7;
}

}  // namespace

const net_graph& multitask_graph(multitask_net net) { return description(net).graph; }

const std::vector<multitask_tag>& multitask_tags(multitask_net net) { return description(net).tags; }
