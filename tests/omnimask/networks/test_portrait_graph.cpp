// The portrait graph description against the network's name lists, wiring,
// unit rules and weight layout, and the assignment text built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "portrait_data.h"
#include "portrait_graph.h"

namespace {

// Bound once at namespace scope and shared by every test in the file, all of which only read it.
const net_graph& g = portrait_graph();

// Looks a layer up by name. A missing name records a non-fatal failure and falls back to layer 0,
// so the caller still gets a valid reference and its later checks fail instead of crashing.
const net_layer& layer(const std::string& name) {
  const int32_t i = g.find(name);
  EXPECT_GE(i, 0) << name;
  return g.layers[static_cast<size_t>(std::max(i, 0))];
}

// The layer that wrote input k of `l`.
std::string input_name(const net_layer& l, int k) {
  // The producer table is flat, with NET_MAX_INPUTS entries per layer, so input k of layer i sits
  // at i * NET_MAX_INPUTS + k. It is rebuilt on every call.
  const std::vector<int32_t> producers = net_input_producers(g);
  // The index comes from pointer arithmetic, so `l` must be an element of g.layers itself and not
  // a copy.
  const size_t i = static_cast<size_t>(&l - g.layers.data());
  const int32_t p = producers[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
  // A negative producer means the input is the network input and not another layer.
  return p < 0 ? "<input>" : g.layers[static_cast<size_t>(p)].name;
}

// One name prefix with its op and every layer number that carries it; the included list supplies
// the entries.
struct kind_list {
  const char* prefix;
  net_op op;
  std::vector<int> numbers;
};

const std::vector<kind_list> kKinds = {
#include "portrait_kinds.inc"
};

TEST(PortraitGraph, LayerNamesAndKindsFollowTheNameLists) {
  ASSERT_EQ(g.layers.size(), static_cast<size_t>(PORTRAIT_LAYERS));
  EXPECT_EQ(g.layers[0].name, "data");
  EXPECT_EQ(g.layers[0].op, NET_DATA);
  // Keyed by layer number, so the walk below runs in ascending number order. Comparing it against
  // layers from index 1 proves that run order equals number order.
  std::map<int, std::pair<std::string, net_op>> expected;
  for (const kind_list& k : kKinds) {
    for (int n : k.numbers) expected[n] = {std::string(k.prefix) + "/" + std::to_string(n), k.op};
  }
  // The map would collapse a number listed under two prefixes, so a duplicate shows up here as a
  // size short of PORTRAIT_LAYERS - 1.
  ASSERT_EQ(expected.size(), static_cast<size_t>(PORTRAIT_LAYERS - 1));
  size_t i = 1;
  for (const auto& [number, e] : expected) {  // ascending number = run order
    SCOPED_TRACE(e.first);
    EXPECT_EQ(g.layers[i].name, e.first);
    EXPECT_EQ(g.layers[i].op, e.second);
    EXPECT_EQ(g.layers[i].number, number);
    ++i;
  }
  int depthwise = 0, three_input = 0;
  for (const net_layer& l : g.layers) {
    // A convolution counts as depthwise exactly when its group is not 1.
    depthwise += l.op == NET_CONV && l.conv.group != 1;
    three_input += l.op == NET_ESUM && l.input_count == 3;
  }
  EXPECT_EQ(depthwise, 17);
  EXPECT_EQ(three_input, 4);
}

TEST(PortraitGraph, EachLayerReadsThePreviousOneExceptAtTheBranchPoints) {
  // At these branch points the layer reads the named producer instead of the layer run just before
  // it, e.g. conv2d/21 reads join_add/19.
  const std::map<std::string, std::string> exceptions = {
      {"conv2d/21", "join_add/19"}, {"relu/27", "conv2d/20"},       {"relu/64", "join_add/62"},
      {"relu/68", "conv2d/63"},     {"conv2d/132", "join_add/130"}, {"relu/138", "conv2d/131"}};
  for (size_t i = 1; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    // Joins read several inputs, so their producers are checked in JoinInputOrders. Every other
    // layer must have exactly one input, and the assert stops at the first that does not.
    if (l.op == NET_ESUM) continue;
    SCOPED_TRACE(l.name);
    ASSERT_EQ(l.input_count, 1);
    const auto e = exceptions.find(l.name);
    EXPECT_EQ(input_name(l, 0), e == exceptions.end() ? g.layers[i - 1].name : e->second);
  }
}

TEST(PortraitGraph, JoinInputOrders) {
  // Order matters: input k is compared against position k. The first producer is not always the
  // later-run one (join_add/48 takes join_add/43 before conv2d/47). The last three entries pair a
  // bilinear upsample with an earlier convolution's output.
  const std::vector<std::pair<std::string, std::vector<std::string>>> joins = {
      {"join_add/19", {"conv2d/18", "conv2d/12"}},
      {"join_add/55", {"conv2d/37", "conv2d/31"}},
      {"join_add/62", {"conv2d/61", "join_add/55"}},
      {"join_add/96", {"conv2d/78", "conv2d/72"}},
      {"join_add/103", {"conv2d/102", "join_add/96"}},
      {"join_add/110", {"conv2d/109", "join_add/103"}},
      {"join_add/123", {"conv2d/122", "conv2d/116"}},
      {"join_add/130", {"conv2d/129", "join_add/123"}},
      {"join_add/166", {"conv2d/148", "conv2d/142"}},
      {"join_add/173", {"conv2d/172", "join_add/166"}},
      {"join_add/38", {"relu/22", "conv2d/26"}},
      {"join_add/43", {"conv2d/42", "join_add/38"}},
      {"join_add/48", {"join_add/43", "conv2d/47"}},
      {"join_add/53", {"conv2d/52", "join_add/48"}},
      {"join_add/79", {"join_add/62", "conv2d/67"}},
      {"join_add/149", {"relu/133", "conv2d/137"}},
      {"join_add/214", {"join_add/209", "conv2d/213"}},
      {"join_add/219", {"conv2d/218", "join_add/214"}},
      {"join_add/226", {"relu/221", "conv2d/225"}},
      {"join_add/280", {"conv2d/279", "join_add/275"}},
      {"join_add/209", {"relu/204", "conv2d/206", "conv2d/208"}},
      {"join_add/250", {"relu/245", "conv2d/247", "conv2d/249"}},
      {"join_add/289", {"relu/284", "conv2d/286", "conv2d/288"}},
      {"join_add/328", {"relu/323", "conv2d/325", "conv2d/327"}},
      {"join_add/244", {"bilinear/243", "conv2d/165"}},
      {"join_add/283", {"bilinear/282", "conv2d/95"}},
      {"join_add/322", {"bilinear/321", "conv2d/54"}},
  };
  for (const auto& [name, inputs] : joins) {
    SCOPED_TRACE(name);
    const net_layer& l = layer(name);
    ASSERT_EQ(l.input_count, static_cast<int32_t>(inputs.size()));
    for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(input_name(l, static_cast<int>(k)), inputs[k]);
  }
}

TEST(PortraitGraph, InPlaceReluAndSlots) {
  int in_place = 0, clipped_in_place = 0;
  std::set<int32_t> written;
  for (const net_layer& l : g.layers) {
    // Only relu and clipped relu may write into their own input. Every other layer must own a slot
    // in [0, PORTRAIT_BLOBS), and a slot written twice fails the insert below.
    if (l.in_place()) {
      ++in_place;
      clipped_in_place += l.op == NET_RELUMA;
      EXPECT_TRUE(l.op == NET_RELU || l.op == NET_RELUMA) << l.name;
      continue;
    }
    ASSERT_GE(l.output, 0) << l.name;
    ASSERT_LT(l.output, PORTRAIT_BLOBS) << l.name;
    EXPECT_TRUE(written.insert(l.output).second) << l.name << " writes a slot written before";
  }
  // 79 in-place layers plus 245 distinct written slots gives 324 layers, the line count checked in
  // AssignmentText.
  EXPECT_EQ(in_place, 79);
  EXPECT_EQ(clipped_in_place, 35);
  EXPECT_EQ(written.size(), 245u);
  EXPECT_EQ(layer("data").output, 0);
  EXPECT_EQ(layer("bilinear/340").output, PORTRAIT_BLOBS - 1);
  EXPECT_TRUE(layer("relu/25").in_place());
  // relu/23 reads relu/22's output, which join_add/38 also reads. Writing in place would overwrite
  // a value that join still needs.
  EXPECT_FALSE(layer("relu/23").in_place());
  EXPECT_TRUE(layer("relu/22").in_place());
  EXPECT_TRUE(layer("relu/204").in_place());
}

TEST(PortraitGraph, EveryWrittenBlobIsReleasedOnceAfterItsLastReader) {
  // Counts releases per slot and keeps the index of the last layer that releases each slot.
  std::map<int32_t, int> releases;
  std::map<int32_t, size_t> released_at;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    for (int32_t k = 0; k < g.layers[i].release_count; ++k) {
      ++releases[g.layers[i].releases[k]];
      released_at[g.layers[i].releases[k]] = i;
    }
  }
  // The result layer's input and output go after the hand-over.
  const net_layer& last = g.layers[static_cast<size_t>(g.result_layer)];
  EXPECT_EQ(last.name, "bilinear/340");
  // The loop never sees these two releases, so they are added by hand before requiring that each
  // of the 245 slots is released exactly once.
  ++releases[last.inputs[0]];
  ++releases[last.output];
  EXPECT_EQ(releases.size(), 245u);
  for (const auto& [slot, count] : releases) EXPECT_EQ(count, 1) << "slot " << slot;
  // No layer reads a blob after its release.
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    for (int32_t k = 0; k < l.input_count; ++k) {
      const auto r = released_at.find(l.inputs[k]);
      if (r != released_at.end()) {
        // A read at the same index as the release is allowed, because a layer releases a slot
        // after reading it.
        EXPECT_LE(i, r->second) << l.name;
      }
    }
  }
  // conv2d/21 is a branch-point reader of join_add/19, so that blob stays alive across the layers
  // between them and is freed only there.
  EXPECT_EQ(released_at.at(layer("join_add/19").output), static_cast<size_t>(g.find("conv2d/21")));
}

TEST(PortraitGraph, ParameterRecords) {
  std::map<std::vector<int>, int> shapes;
  for (const net_layer& l : g.layers) {
    if (l.op == NET_CONV) {
      const opp_conv& c = l.conv;
      // Shape key is (kernel, stride, pad top, left, bottom, right). The checks below require
      // every convolution to be square with equal strides and no dilation.
      ++shapes[{c.kernel_h, c.stride_h, c.pad_top, c.pad_left, c.pad_bottom, c.pad_right}];
      EXPECT_EQ(c.kernel_w, c.kernel_h);
      EXPECT_EQ(c.stride_w, c.stride_h);
      EXPECT_EQ(c.dilation_h, 1);
      EXPECT_EQ(c.dilation_w, 1);
      EXPECT_EQ(c.num_output, l.channels);
      EXPECT_EQ(c.extra0, 0);
      EXPECT_EQ(c.extra1, 1);
      EXPECT_EQ(c.extra2, 0);
      EXPECT_EQ(c.extra3, -1.0f);
    } else if (l.op == NET_MAXPOOL) {
      const opp_pooling& p = l.pool;
      EXPECT_EQ(std::vector<int>({p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.pad_top, p.pad_left,
                                  p.pad_bottom, p.pad_right}),
                std::vector<int>({5, 5, 1, 1, 2, 2, 2, 2}));
    } else if (l.op == NET_INTERP) {
      EXPECT_EQ(l.interp.align_corners, 0);
    } else if (l.op == NET_RELUMA) {
      EXPECT_EQ(l.value, 6.0f);
    }
  }
  // 5 stride-2 3x3 convolutions padded only at bottom and right, 99 stride-1 3x3 convolutions
  // padded by 1 all round, and 39 pointwise ones. That makes 143, the kernel count found in the
  // weight layout test.
  const std::map<std::vector<int>, int> expected = {
      {{3, 2, 0, 0, 1, 1}, 5}, {{3, 1, 1, 1, 1, 1}, 13 + 86}, {{1, 1, 0, 0, 0, 0}, 39}};
  EXPECT_EQ(shapes, expected);
  EXPECT_EQ(layer("data").value, 0.0078125f);
  EXPECT_EQ(layer("bilinear/243").out_h, 8);
  EXPECT_EQ(layer("bilinear/282").out_h, 16);
  EXPECT_EQ(layer("bilinear/321").out_w, 32);
  EXPECT_EQ(layer("bilinear/340").out_w, 128);
  EXPECT_EQ(layer("depthwise_conv2d/139").conv.group, 192);
  EXPECT_EQ(layer("depthwise_conv2d/139").conv.stride_h, 2);
}

// Weights must be packed back to back from offset 0 in whole 4-byte units, and their sum must
// match the model size.
TEST(PortraitGraph, WeightArraysLayoutAndOffsets) {
  ASSERT_EQ(g.weights.size(), static_cast<size_t>(PORTRAIT_WEIGHTS));
  EXPECT_EQ(g.data_bytes, PORTRAIT_MODEL_BYTES);
  uint32_t offset = 0, float_bytes = 0, u8_bytes = 0, i32_bytes = 0;
  int dense3x3_32 = 0, dense3x3_16 = 0;
  int conv = 0;
  for (size_t i = 0; i < g.weights.size(); ++i) {
    const net_weight& w = g.weights[i];
    SCOPED_TRACE(i);
    // Worked example: weight 1 is 16x3x3x3 floats, 432 x 4 = 1728 bytes at offset 12, so weight 2
    // starts at 12 + 1728 = 1740.
    EXPECT_EQ(w.offset, offset);
    EXPECT_EQ(w.bytes % 4, 0u);
    EXPECT_TRUE(w.name.empty());
    offset += w.bytes;
    (w.type == NET_F32 ? float_bytes : w.type == NET_U8 ? u8_bytes : i32_bytes) += w.bytes;
    // Weight 0 is the three-float mean at offset 0 and belongs to no layer.
    if (i == 0) continue;
    const net_layer& l = g.layers[static_cast<size_t>(w.layer)];
    // After weight 0, weights come in kernel/bias pairs at odd/even indices. A layer points at its
    // kernel, so an even index maps back to i - 1.
    EXPECT_EQ(l.weight, static_cast<int32_t>(i % 2 ? i : i - 1));
    if (!w.bias) {
      ++conv;
      // The k-th kernel sits at index 2k - 1. 143 kernels plus their biases plus the mean give the
      // 287 weights the runner binds.
      EXPECT_EQ(i, static_cast<size_t>(2 * conv - 1));
      // The first 9 convolutions keep float kernels and biases; every later one has a uint8 kernel
      // with an int32 bias.
      EXPECT_EQ(w.type, conv <= 9 ? NET_F32 : NET_U8);
      EXPECT_EQ(w.n, l.conv.num_output);
      EXPECT_EQ(w.h, l.conv.kernel_h);
      if (l.conv.kernel_h == 3 && l.conv.group == 1 && l.number > 19)
        (w.n == 32 ? dense3x3_32 : dense3x3_16)++;
    } else {
      EXPECT_EQ(w.type, conv <= 9 ? NET_F32 : NET_I32);
      EXPECT_EQ(std::vector<int>({w.n, w.c, w.h}), std::vector<int>({1, 1, 1}));
      EXPECT_EQ(w.w, l.conv.num_output);
    }
  }
  EXPECT_EQ(conv, 143);
  EXPECT_EQ(dense3x3_32, 14);
  EXPECT_EQ(dense3x3_16, 72);
  // 13420 + 716000 + 33896 = 763316, which equals bias 286's offset 763308 plus its 2 x 4 bytes.
  EXPECT_EQ(float_bytes, 13420u);
  EXPECT_EQ(u8_bytes, 716000u);
  EXPECT_EQ(i32_bytes, 33896u);
  struct row {
    size_t index;
    net_dtype type;
    std::vector<int> dims;
    uint32_t offset;
  };
  for (const row& r :
       std::vector<row>{{0, NET_F32, {1, 1, 1, 3}, 0},
                        {1, NET_F32, {16, 3, 3, 3}, 12},
                        {2, NET_F32, {1, 1, 1, 16}, 1740},
                        {17, NET_F32, {8, 48, 1, 1}, 0},  // offset: the float block ends at 13,420
                        {19, NET_U8, {48, 8, 1, 1}, 13420},
                        {20, NET_I32, {1, 1, 1, 48}, 13804},
                        {285, NET_U8, {2, 16, 1, 1}, 763276},
                        {286, NET_I32, {1, 1, 1, 2}, 763308}}) {
    SCOPED_TRACE(r.index);
    const net_weight& w = g.weights[r.index];
    EXPECT_EQ(w.type, r.type);
    EXPECT_EQ(std::vector<int>({w.n, w.c, w.h, w.w}), r.dims);
    if (r.index != 17) {
      EXPECT_EQ(w.offset, r.offset);
    }
  }
  EXPECT_EQ(g.weights[17].offset + g.weights[17].bytes + g.weights[18].bytes, 13420u);
}

TEST(PortraitGraph, AssignmentText) {
  // The text opens with a newline, then one "name:id" line per layer, each ending in a newline.
  const std::string text = net_selection_text(g);
  EXPECT_EQ(text.size(), static_cast<size_t>(PORTRAIT_SELECTION_BYTES));
  EXPECT_EQ(text, std::string(portrait_selection_text));
  EXPECT_EQ(
      text.rfind("\ndata:28\nconv2d/1:28\nrelu/2:28\ndepthwise_conv2d/3:28\nrelu/5:28\nconv2d/6:28\n", 0),
      0u);
  const std::string tail = "join_add/338:30\nconv2d/339:30\nbilinear/340:30\n";
  EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
  EXPECT_EQ(text.find(' '), std::string::npos);
  int ids28 = 0, ids30 = 0, lines = 0;
  std::string last28;
  // Starts past the leading newline. The loop relies on every line ending in '\n', which the tail
  // check above confirms.
  size_t pos = 1;
  std::vector<std::string> names;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    const size_t colon = line.find(':');
    names.push_back(line.substr(0, colon));
    const std::string id = line.substr(colon + 1);
    if (id == "28") {
      ++ids28;
      last28 = line;
    } else if (id == "30") {
      ++ids30;
    }
    ++lines;
    pos = end + 1;
  }
  // 324 lines means one per layer. 17 lines carry id 28, ending at join_add/19, and all the rest
  // carry id 30, matching the binder's layer_impl map.
  EXPECT_EQ(lines, 324);
  EXPECT_EQ(ids28, 17);
  EXPECT_EQ(ids30, 307);
  EXPECT_EQ(last28, "join_add/19:28");
  // Run order, except three clipped relus listed right after their expansion.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // These are the clipped relus that read conv2d/20, conv2d/63 and conv2d/131 at the branch
  // points. Each is listed right after its producer instead of in number order.
  EXPECT_EQ(at("relu/27"), at("conv2d/20") + 1);
  EXPECT_EQ(at("relu/68"), at("conv2d/63") + 1);
  EXPECT_EQ(at("relu/138"), at("conv2d/131") + 1);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, any repeated name would sit next to its twin.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
