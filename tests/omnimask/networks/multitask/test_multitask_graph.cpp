// The multi-task graph descriptions against the networks' name lists,
// wiring, records, weight table and release rule, and the GPU run list that
// follows from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "multitask_fixture.h"

namespace {

// Checks the t2 and t7 graph descriptions from multitask_graph against tables held here: layer
// kinds from t2_kinds.inc, weight rows from t2_weights.inc and a hand-written wiring list, all in
// t2 numbering. Each kind_list row gives a name prefix, the op of that kind and the t2 layer
// numbers that carry it. t7 expectations are derived from the t2 ones through t7_name and
// t2_layer_name, which drop the scene head (262 to 264) and move layers 265 to 640 down by 3. The
// tests cover run order, the inputs each layer reads, the convolution and pooling records, weight
// entries, output slots, the blob release rule, the GPU run list and the empty tuning tables. No
// test changes shared state; each reads the static graphs.
struct kind_list {
  const char* prefix;
  net_op op;
  std::vector<int> numbers;
};

// Each row expands in t2_names into one "prefix/number" name per listed number.
const std::vector<kind_list> kT2Kinds = {
#include "t2_kinds.inc"
};

// One row covers every layer whose weight has the same dims; the layer with numbers[k] owns weight
// entry first_entry + 2k, because each weight is followed by its bias entry (first_entry 10 with
// three numbers gives 10, 12, 14).
struct weight_row {
  const char* kind;
  std::vector<int> numbers;
  std::vector<int> dims;
  int first_entry;
};

const std::vector<weight_row> kT2Weights = {
#include "t2_weights.inc"
};

// name -> kind of every layer of t2, by the lists.
std::map<std::string, net_op> t2_names() {
  // The input, the scene head and the masks are not in the kind lists, so they are seeded here; a
  // list entry naming one of them would overwrite it through operator[].
  std::map<std::string, net_op> names = {{"data", NET_DATA},
                                         {"global_mean/262", NET_AVGPOOL},
                                         {"innerproduct/263", NET_INNERPRODUCT},
                                         {"reshape_softmax/264", NET_SOFTMAX},
                                         {"mask/641", NET_MASK},
                                         {"mask/642", NET_MASK},
                                         {"mask/643", NET_MASK}};
  for (const kind_list& k : kT2Kinds) {
    for (int n : k.numbers) names[std::string(k.prefix) + "/" + std::to_string(n)] = k.op;
  }
  return names;
}

TEST(MultitaskGraph, LayerNamesKindsAndRunOrderFollowTheLists) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const net_graph& g = multitask_graph(net);
    ASSERT_EQ(g.layers.size(), static_cast<size_t>(net == MULTITASK_T2 ? T2_LAYERS : T7_LAYERS));
    std::map<std::string, net_op> expected;
    // Names that t7_name maps to "" (the scene head) are left out of t7's expected set.
    for (const auto& [name, op] : t2_names()) {
      const std::string t7 = t7_name(name);
      if (net == MULTITASK_T2) {
        expected[name] = op;
      } else if (!t7.empty()) {
        expected[t7] = op;
      }
    }
    std::map<std::string, net_op> got;
    // emplace refuses a second layer of the same name, so duplicates fail here instead of hiding
    // in the map.
    for (const net_layer& l : g.layers) EXPECT_TRUE(got.emplace(l.name, l.op).second) << l.name << " twice";
    EXPECT_EQ(got, expected);
    // Numbers grow along the run order; each mask follows its head's resize.
    EXPECT_EQ(g.layers[0].name, "data");
    int previous = 0;
    int masks = 0;
    // Index 0 is "data", so the check starts at 1; masks 641 to 643 sit right after their head's
    // resize, whose t2 number is 399 + 75d (474, 549, 624), so they are left out of the
    // rising-number check.
    for (size_t i = 1; i < g.layers.size(); ++i) {
      const net_layer& l = g.layers[i];
      if (l.op == NET_MASK) {
        ++masks;
        EXPECT_EQ(l.number, 640 + masks);
        EXPECT_EQ(g.layers[i - 1].name,
                  "resize_bilinear_with_reference_input/" + std::to_string(at(net, 399 + 75 * masks)));
        continue;
      }
      EXPECT_GT(l.number, previous) << l.name;
      previous = l.number;
    }
    EXPECT_EQ(masks, 3);
    EXPECT_EQ(g.layers.back().name, "mask/643");
  }
}

TEST(MultitaskGraph, EveryLayerReadsWhatTheUnitsSay) {
  // t2 numbers: the layer, then the layers whose outputs it reads, in order.
  const std::vector<std::pair<int, std::vector<int>>> wiring = {
      {1, {0}},          {2, {1}},          {19, {18, 12}},    {20, {19}},        {23, {19}},
      {24, {20}},        {36, {23}},        {41, {40}},        {47, {20, 27}},    {52, {47, 51}},
      {57, {52, 56}},    {58, {21, 31}},    {80, {46, 40}},    {87, {86, 80}},    {88, {87}},
      {91, {87}},        {104, {91}},       {125, {120, 124}}, {148, {114, 108}}, {163, {162}},
      {169, {168}},      {175, {174, 168}}, {182, {181, 175}}, {183, {182}},      {220, {215, 219}},
      {243, {209, 203}}, {250, {249, 243}}, {257, {256}},      {259, {258}},      {262, {258}},
      {263, {262}},      {264, {263}},      {265, {259}},      {277, {259, 268}}, {287, {282, 286}},
      {288, {287}},      {289, {288}},      {290, {289}},      {291, {290}},      {292, {291}},
      {293, {290, 288}}, {294, {292, 293}}, {295, {294}},      {299, {294, 298}}, {300, {299}},
      {316, {315}},      {317, {316, 220}}, {318, {260, 272}}, {358, {357, 231}}, {400, {220, 317}},
      {401, {400}},      {407, {405, 406}}, {428, {427}},      {429, {428, 125}}, {430, {125, 429}},
      {459, {458, 57}},  {460, {57, 459}},  {473, {472}},      {474, {473, 0}},   {641, {474}},
      {475, {231, 358}}, {550, {242, 399}}, {624, {623, 0}},   {643, {624}},
  };
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const net_graph& g = multitask_graph(net);
    // Producers are stored NET_MAX_INPUTS per layer; a negative producer means the network input
    // and is shown as "<input>".
    const std::vector<int32_t> producers = net_input_producers(g);
    for (const auto& [layer, reads] : wiring) {
      // The scene head has no t7 counterpart, so its wiring rows apply to t2 only.
      if (net == MULTITASK_T7 && layer >= 262 && layer <= 264) continue;
      const int32_t i = g.find(t2_layer_name(net, layer));
      ASSERT_GE(i, 0) << layer;
      const net_layer& l = g.layers[static_cast<size_t>(i)];
      SCOPED_TRACE(l.name);
      std::vector<std::string> got;
      for (int32_t k = 0; k < l.input_count; ++k) {
        const int32_t p = producers[static_cast<size_t>(i) * NET_MAX_INPUTS + static_cast<size_t>(k)];
        got.push_back(p < 0 ? "<input>" : g.layers[static_cast<size_t>(p)].name);
      }
      // A resize also reads its size reference, appended after its regular inputs; the last writer
      // before it is taken because an in-place relu writes the same slot as the layer before it.
      if (l.op == NET_INTERP) {
        // The reference: the layer that last wrote its slot.
        int32_t writer = -1;
        for (int32_t j = 0; j < i; ++j) {
          if (g.layers[static_cast<size_t>(j)].output == l.size_ref) writer = j;
        }
        ASSERT_GE(writer, 0);
        got.push_back(g.layers[static_cast<size_t>(writer)].name);
      }
      std::vector<std::string> want;
      for (int r : reads) want.push_back(t2_layer_name(net, r));
      // An in-place relu writes its input's slot: the reader sees the relu.
      for (std::string& w : want) {
        const int32_t wi = g.find(w);
        for (size_t j = static_cast<size_t>(wi) + 1; j < static_cast<size_t>(i); ++j) {
          const net_layer& r = g.layers[j];
          if (r.in_place() && r.output == g.layers[static_cast<size_t>(wi)].output) w = r.name;
        }
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(MultitaskGraph, RecordsAndWeightsFollowTheTable) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const net_graph& g = multitask_graph(net);
    // The table's rows in order, t7 without the inner product.
    std::vector<std::pair<std::string, std::vector<int>>> rows;
    std::vector<int> entries;
    for (const weight_row& r : kT2Weights) {
      for (size_t k = 0; k < r.numbers.size(); ++k) {
        // t7 has no inner product, so its rows are skipped and entries past 238 move down by 2
        // (240 becomes 238).
        if (net == MULTITASK_T7 && std::string(r.kind) == "innerproduct") continue;
        const std::string name = t2_layer_name(net, r.numbers[k]);
        rows.emplace_back(name, r.dims);
        const int entry = r.first_entry + 2 * static_cast<int>(k);
        entries.push_back(net == MULTITASK_T7 && entry > 238 ? entry - 2 : entry);
      }
    }
    std::vector<std::pair<std::string, std::vector<int>>> got;
    std::vector<int> got_entries;
    int align1 = 0, align0 = 0, pools = 0, depthwise = 0;
    for (const net_layer& l : g.layers) {
      SCOPED_TRACE(l.name);
      if (l.op == NET_CONV || l.op == NET_INNERPRODUCT) {
        const net_weight& w = g.weights[static_cast<size_t>(l.weight)];
        got.emplace_back(l.name, std::vector<int>{w.n, w.c, w.h, w.w});
        got_entries.push_back(l.weight);
        // A weight points back to its layer by index in g.layers.
        EXPECT_EQ(w.layer, &l - g.layers.data());
        // The entry after each weight must be its bias.
        EXPECT_TRUE(g.weights[static_cast<size_t>(l.weight) + 1].bias);
      }
      if (l.op == NET_CONV) {
        const opp_conv& p = l.conv;
        const std::vector<int> shape = {p.kernel_h, p.kernel_w, p.stride_h,   p.stride_w,
                                        p.pad_top,  p.pad_left, p.pad_bottom, p.pad_right};
        // Only three convolution shapes are allowed; the stride-2 one pads only bottom and right
        // (0, 0, 1, 1).
        const bool s2 = shape == std::vector<int>{3, 3, 2, 2, 0, 0, 1, 1};
        const bool s1 = shape == std::vector<int>{3, 3, 1, 1, 1, 1, 1, 1};
        const bool pointwise = shape == std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0};
        EXPECT_TRUE(s2 || s1 || pointwise);
        EXPECT_EQ(p.num_output, l.channels);
        EXPECT_EQ(p.dilation_h, 1);
        EXPECT_EQ(p.dilation_w, 1);
        EXPECT_EQ(p.extra0, 0);
        EXPECT_EQ(p.extra1, 1);
        EXPECT_EQ(p.extra2, 0);
        EXPECT_EQ(p.extra3, -1.0f);
        const net_weight& w = g.weights[static_cast<size_t>(l.weight)];
        EXPECT_EQ(p.kernel_h, w.h);
        EXPECT_EQ(p.num_output, w.n);
        const bool dw = l.name.rfind("depthwise_conv2d/", 0) == 0;
        depthwise += dw;
        // A depthwise convolution has one group per output channel; every other convolution has a
        // single group.
        EXPECT_EQ(p.group, dw ? p.num_output : 1);
        if (s2) {
          // Stride 2 occurs only on conv2d/1 and on depthwise convolutions.
          EXPECT_TRUE(l.name == "conv2d/1" || dw);
        }
      }
      if (l.op == NET_MAXPOOL) {
        ++pools;
        const opp_pooling& p = l.pool;
        EXPECT_EQ(std::vector<int>({p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.pad_top, p.pad_left,
                                    p.pad_bottom, p.pad_right}),
                  std::vector<int>({5, 5, 1, 1, 2, 2, 2, 2}));
      }
      if (l.op == NET_AVGPOOL) {
        const opp_pooling& p = l.pool;
        EXPECT_EQ(std::vector<int>({p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.pad_top, p.pad_left,
                                    p.pad_bottom, p.pad_right}),
                  std::vector<int>({8, 8, 1, 1, 0, 0, 0, 0}));
      }
      if (l.op == NET_INTERP) {
        EXPECT_TRUE(l.size_from_ref);
        (l.interp.align_corners ? align1 : align0)++;
        // Head resizes go to the data blob's size without aligned corners.
        EXPECT_EQ(l.interp.align_corners == 0, l.size_ref == 0);
      }
      if (l.op == NET_DATA) {
        EXPECT_EQ(l.weight, 0);
        EXPECT_EQ(l.value, 1.0f);
      }
    }
    EXPECT_EQ(got, rows);
    EXPECT_EQ(got_entries, entries);
    EXPECT_EQ(depthwise, 17);
    EXPECT_EQ(pools, 24);
    EXPECT_EQ(align1, 9);
    EXPECT_EQ(align0, 3);
  }
}

TEST(MultitaskGraph, SlotsOutputsAndInPlaceRelus) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const net_graph& g = multitask_graph(net);
    const bool t2 = net == MULTITASK_T2;
    EXPECT_EQ(g.blob_count, t2 ? T2_BLOBS : T7_BLOBS);
    EXPECT_EQ(g.output_count, t2 ? T2_OUTPUTS : T7_OUTPUTS);
    std::set<int32_t> written;
    int in_place = 0, new_blob_relus = 0;
    std::map<std::string, int32_t> outputs;
    for (const net_layer& l : g.layers) {
      // In-place layers write their input's slot, so they must be relus and are kept out of the
      // slot accounting.
      if (l.in_place()) {
        EXPECT_EQ(l.op, NET_RELU) << l.name;
        ++in_place;
        continue;
      }
      new_blob_relus += l.op == NET_RELU;
      // Network outputs go to output indices, not to blob slots.
      if (net_is_output(l.output)) {
        outputs[l.name] = net_output_index(l.output);
        continue;
      }
      ASSERT_GE(l.output, 0) << l.name;
      ASSERT_LT(l.output, g.blob_count) << l.name;
      // Apart from in-place relus, no two layers write the same slot.
      EXPECT_TRUE(written.insert(l.output).second) << l.name << " writes a slot written before";
    }
    EXPECT_EQ(written.size(), t2 ? 485u : 483u);
    EXPECT_EQ(in_place, 122);
    EXPECT_EQ(new_blob_relus, 75);
    EXPECT_EQ(g.layers[0].output, 0);
    const std::map<std::string, int32_t> want =
        t2 ? std::map<std::string, int32_t>{{"reshape_softmax/264", 0},
                                            {"mask/641", 1},
                                            {"mask/642", 2},
                                            {"mask/643", 3}}
           : std::map<std::string, int32_t>{{"mask/641", 0}, {"mask/642", 1}, {"mask/643", 2}};
    EXPECT_EQ(outputs, want);
  }
}

TEST(MultitaskGraph, EveryBlobIsReleasedOnceAfterItsLastReader) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const net_graph& g = multitask_graph(net);
    // Maps each slot to the index of its last reader; in-place relus are not counted as readers,
    // while a resize's size reference is.
    std::map<int32_t, size_t> last_read;
    for (size_t i = 0; i < g.layers.size(); ++i) {
      const net_layer& l = g.layers[i];
      if (l.in_place()) continue;
      for (int32_t k = 0; k < l.input_count; ++k) {
        if (l.inputs[k] >= 0) last_read[l.inputs[k]] = i;
      }
      if (l.op == NET_INTERP) last_read[l.size_ref] = i;
    }
    std::map<int32_t, int> releases;
    for (size_t i = 0; i < g.layers.size(); ++i) {
      const net_layer& l = g.layers[i];
      for (int32_t k = 0; k < l.release_count; ++k) {
        const int32_t slot = l.releases[k];
        ++releases[slot];
        // Releasing a slot before its last reader would free a blob that layer still needs.
        EXPECT_GE(i, last_read.at(slot)) << l.name << " releases slot " << slot << " before its last reader";
        // Only a mask layer holds a blob past its last reader: its head's.
        if (i != last_read.at(slot)) {
          EXPECT_EQ(l.op, NET_MASK) << l.name;
        }
      }
    }
    std::set<int32_t> written;
    for (const net_layer& l : g.layers) {
      if (l.output >= 0) written.insert(l.output);
    }
    // operator[] gives 0 for a slot never released, so a written slot without a release fails here
    // as well as one released twice.
    for (int32_t slot : written) EXPECT_EQ(releases[slot], 1) << "slot " << slot;
    // The head: resize output, then its input; the data blob after the last head.
    for (int d = 1; d <= 3; ++d) {
      const net_layer& mask = g.layers[static_cast<size_t>(g.find("mask/" + std::to_string(640 + d)))];
      const net_layer& resize = g.layers[static_cast<size_t>(g.find(t2_layer_name(net, 399 + 75 * d)))];
      ASSERT_EQ(mask.release_count, d == 3 ? 3 : 2);
      EXPECT_EQ(mask.releases[0], resize.output);
      EXPECT_EQ(mask.releases[1], resize.inputs[0]);
      if (d == 3) {
        EXPECT_EQ(mask.releases[2], 0);
      }
      EXPECT_EQ(resize.release_count, 0);
    }
  }
}

TEST(MultitaskGraph, GpuRunListFollowsFromTheGraph) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    const std::vector<std::string> list = expected_run_list(net);
    const bool t2 = net == MULTITASK_T2;
    // Every sum keeps a kernel of its own: the GPU convolutions fold
    // activations only.
    ASSERT_EQ(list.size(), t2 ? 414u : 411u);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 5),
              std::vector<std::string>({"data", "conv2d/1", "depthwise_conv2d/3", "conv2d/6", "conv2d/7"}));
    EXPECT_EQ(list.back(), "mask/643");
    // An absent name gives list.size().
    const auto pos = [&](const std::string& name) {
      return std::find(list.begin(), list.end(), name) - list.begin();
    };
    if (t2) {
      // The scene head runs right after conv2d/261: global_mean at +1, then the inner product at
      // +2 and reshape_softmax at +3.
      EXPECT_EQ(pos("global_mean/262"), pos("conv2d/261") + 1);
      EXPECT_EQ(pos("reshape_softmax/264"), pos("conv2d/261") + 3);
    }
    std::map<std::string, int> kinds;
    for (const std::string& name : list) kinds[name.substr(0, name.find('/'))]++;
    EXPECT_EQ(kinds["conv2d"], 236);
    EXPECT_EQ(kinds["depthwise_conv2d"], 17);
    EXPECT_EQ(kinds["maxpooling"], 24);
    EXPECT_EQ(kinds["join_add"], 118);
    EXPECT_EQ(kinds["resize_bilinear_with_reference_input"], 12);
    EXPECT_EQ(kinds["mask"], 3);
    EXPECT_EQ(kinds["relu"], 0);
    // A longer list could not fit one tuning entry, whose 1024 rows the static_assert below pins.
    EXPECT_LE(list.size(), 1024u) << "a tuning entry holds 1024 rows";
  }
}

TEST(MultitaskGraph, TuningTablesShipEmpty) {
  // The ORed sizes are zero only when all three are, and ASSERT stops at the first row that
  // carries anything.
  static_assert(sizeof(oclGroupTuneInfo::items) / sizeof(oclGroupTuneItem) == 1024, "1024 rows an entry");
  for (const oclGroupTuneInfo* table : {t2_net_group_tune_info, t7_net_group_tune_info}) {
    for (int e = 0; e < MULTITASK_TUNE_ENTRIES; ++e) {
      EXPECT_EQ(table[e].gpuName, nullptr);
      EXPECT_EQ(table[e].count, 0);
      for (const oclGroupTuneItem& row : table[e].items) {
        ASSERT_EQ(row.layerName, nullptr);
        ASSERT_EQ(row.lx | row.ly | row.lz, 0);
      }
    }
  }
}

}  // namespace
