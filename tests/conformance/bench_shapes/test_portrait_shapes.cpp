// The benchmarks' portrait rows are the network's layers: every distinct
// convolution and pooling shape of the graph, first layer and layer count
// included, with the pads of the layer's record.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench_shapes.h"
#include "portrait_graph.h"

namespace {

// Channels, height and width of one tensor as the walk over the graph tracks it.
struct dims {
  int c, h, w;
};

// Input c, h, w of every layer, walking the graph in run order.
std::vector<dims> layer_inputs(const net_graph& g) {
  // Sizes by tensor id, seeded with the network input; `at` throws on an id no earlier layer
  // produced, so the walk relies on the layers being listed in run order.
  std::map<int32_t, dims> of{{NET_INPUT, {g.input_c, g.input_h, g.input_w}}};
  std::vector<dims> inputs;
  for (const net_layer& l : g.layers) {
    // Only the first input sets a layer's size; the output channel count comes from the layer's
    // own `channels`.
    const dims in = of.at(l.inputs[0]);
    inputs.push_back(in);
    // Layers that are neither convolutions nor interpolations keep their input's height and width.
    dims out{l.channels, in.h, in.w};
    if (l.op == NET_CONV) {
      const opp_conv& p = l.conv;
      // Output rows from the padded input: for example, 17 rows with pads 1 and 1, kernel 3 and
      // stride 2 give (17 + 2 - 3) / 2 + 1 = 9.
      out.h = (in.h + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h + 1;
      out.w = (in.w + p.pad_left + p.pad_right - p.kernel_w) / p.stride_w + 1;
    } else if (l.op == NET_INTERP) {
      // An interpolation takes its size either from another tensor already walked or from its own
      // out_h and out_w; the channels of that tensor are ignored.
      const dims ref = l.size_from_ref ? of.at(l.size_ref) : dims{0, l.out_h, l.out_w};
      out.h = ref.h;
      out.w = ref.w;
    }
    // Recorded after the layer's input was read, so a later layer that reads this id gets this
    // size.
    of[l.output] = out;
  }
  return inputs;
}

TEST(PortraitBenchShapes, ConvolutionRowsAreTheNetworksDistinctLayers) {
  const net_graph& g = portrait_graph();
  const std::vector<dims> inputs = layer_inputs(g);
  // Shape -> first layer, count, its record.
  using key = std::tuple<int, int, int, int, int, bool, bool>;
  std::map<key, std::tuple<std::string, int, opp_conv>> found;
  std::vector<key> order;
  int convs = 0;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (l.op != NET_CONV) continue;
    // A non-square input would make a single size in the key ambiguous, so the test stops here.
    ASSERT_EQ(inputs[i].h, inputs[i].w) << l.name;
    const key k{inputs[i].c,
                inputs[i].h,
                l.channels,
                l.conv.kernel_h,
                l.conv.stride_h,
                l.conv.group != 1,
                ++convs <= PORTRAIT_FLOAT_CONVS};
    // The first layer of a shape supplies the name and record; later layers of that shape only
    // raise the count, so their pads are never compared.
    auto it = found.find(k);
    if (it == found.end()) {
      found[k] = {l.name, 1, l.conv};
      order.push_back(k);
    } else {
      ++std::get<1>(it->second);
    }
  }
  // The table must list the shapes in order of first appearance, with no extra or missing rows.
  ASSERT_EQ(std::size(bench::kPortraitConvs), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const bench::conv_shape& s = bench::kPortraitConvs[i];
    const auto& [layer, count, record] = found[order[i]];
    SCOPED_TRACE(layer);
    EXPECT_EQ(s.layer, layer);
    EXPECT_EQ(s.layers, count);
    EXPECT_EQ((key{s.in_c, s.size, s.out_c, s.kernel, s.stride, s.depthwise, s.float_weights}), order[i]);
    const opp_conv r = s.record();
    // Every field of the row's record must equal the first layer's, including the pads, dilation
    // and group.
    EXPECT_EQ(std::tie(r.num_output, r.kernel_h, r.kernel_w, r.pad_top, r.pad_left, r.pad_bottom, r.pad_right,
                       r.stride_h, r.stride_w, r.dilation_h, r.dilation_w, r.group),
              std::tie(record.num_output, record.kernel_h, record.kernel_w, record.pad_top, record.pad_left,
                       record.pad_bottom, record.pad_right, record.stride_h, record.stride_w,
                       record.dilation_h, record.dilation_w, record.group));
  }
}

TEST(PortraitBenchShapes, PoolingRowsAreTheNetworksDistinctLayers) {
  const net_graph& g = portrait_graph();
  const std::vector<dims> inputs = layer_inputs(g);
  std::vector<std::tuple<std::string, int, int, int>> found;  // layer, count, channels, size
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (l.op != NET_MAXPOOL) continue;
    const opp_pooling& p = l.pool;
    // Each max-pooling layer's window, stride and pads are compared with the record built from a
    // blank row, so the test requires every such layer to share that record.
    const bench::pool_shape probe{"", 0, 0, 0};
    const opp_pooling want = probe.record();
    EXPECT_EQ(std::tie(p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.pad_top, p.pad_left, p.pad_bottom,
                       p.pad_right),
              std::tie(want.kernel_h, want.kernel_w, want.stride_h, want.stride_w, want.pad_top,
                       want.pad_left, want.pad_bottom, want.pad_right))
        << l.name;
    // Layers are told apart by channels and input height alone; a linear scan keeps the rows in
    // order of first appearance.
    bool seen = false;
    for (auto& f : found) {
      if (std::get<2>(f) == inputs[i].c && std::get<3>(f) == inputs[i].h) {
        ++std::get<1>(f);
        seen = true;
      }
    }
    if (!seen) found.emplace_back(l.name, 1, inputs[i].c, inputs[i].h);
  }
  // The table's rows must match the distinct shapes one for one, in that same order.
  ASSERT_EQ(std::size(bench::kPortraitPools), found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const bench::pool_shape& s = bench::kPortraitPools[i];
    EXPECT_EQ((std::tuple<std::string, int, int, int>{s.layer, s.layers, s.channels, s.size}), found[i]);
  }
}

}  // namespace
