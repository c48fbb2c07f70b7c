// t2 and t7 on the machine's OpenCL device with the development device
// policy on (PoCL's CPU device here): the recorded run list, replay against
// the per-operator run, masks against the brightness oracle, the scene head,
// the tuning tables through the loader, and the packed weight images against
// the backend's own packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cl_test_util.h"
#include "cl_weights.h"
#include "half.h"
#include "multitask_fixture.h"
#include "multitask_model.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_memp.h"

namespace {

// One network bound on its own GPU workspace.
struct gpu_net {
  multitask_net net;
  _workspace_ ws;
  bool ready = false;

  gpu_net(multitask_net n, bool replay) : net(n) {
    cltest::enable_dev_policy();
    const bool t2 = net == MULTITASK_T2;
    ws.model_name = t2 ? t2_model_name : t7_model_name;
    if (impl_init(&ws, t2 ? t2_net_init : t7_net_init, t2 ? t2_net_run : t7_net_run,
                  t2 ? t2_net_uninit : t7_net_uninit, "cl_image16", 4, nullptr, 0, 0) != 0 ||
        !ws.use_gpu) {
      return;
    }
    ws.replay_kernels = replay;
    ready = impl_net_init(&ws) == 0 && impl_status(&ws) >= 0;
  }
  ~gpu_net() {
    impl_net_uninit(&ws);
    impl_uninit(&ws);
  }
  nnnOCLMgr_t* mgr() { return ws.runtime->ocl_mgr; }

  // Feeds the frame as the API does; false when the run failed.
  bool run(const std::vector<uint8_t>& rgb) {
    _vtensor_* input = &ws.inputs[0];
    input->bind_u8(const_cast<uint8_t*>(rgb.data()), 1, 3, kMtSize, kMtSize);
    const int bytes = static_cast<int>(rgb.size());
    if (!input->cl_u8) input->cl_u8 = mgr()->CreateBuffer(bytes, CL_MEM_READ_WRITE);
    if (!input->cl_u8 || !mgr()->WriteBuffer(input->cl_u8, const_cast<uint8_t*>(rgb.data()), bytes, 0) ||
        !mgr()->Finish()) {
      return false;
    }
    input->kind = KIND_CL_BUFFER_U8;
    return impl_run(&ws) >= 0;
  }
  // Foreground (1) of mask head d, from the mask byte as the API reads it:
  // two-class heads give 255 where class 1 leads, the three-class head 0.
  std::vector<uint8_t> foreground(int d) {
    _vtensor_* t = &ws.outputs[static_cast<size_t>(d - (net == MULTITASK_T2 ? 0 : 1))];
    t->kind = KIND_CL_BUFFER_U8;
    const uint8_t* bytes = t->u8_data(LAYOUT_NHWC, false);
    std::vector<uint8_t> fg(static_cast<size_t>(kMtSize) * kMtSize, 2);
    if (!bytes || t->checked_count() != kMtSize * kMtSize) return fg;
    for (size_t i = 0; i < fg.size(); ++i) fg[i] = d == 3 ? bytes[i] == 0 : bytes[i] == 255;
    return fg;
  }
  std::vector<float> scene() {
    _vtensor_* t = &ws.outputs[0];
    t->kind = KIND_CL_IMAGE_F16;
    const float* v = t->checked_count() == 8 ? t->f32_data(LAYOUT_NCHW, false) : nullptr;
    return v ? std::vector<float>(v, v + 8) : std::vector<float>();
  }
};

// Bound once per test program and kept to its end (a teardown in the exit
// handlers would race PoCL's own); its queue is drained after the tests.
gpu_net* shared(multitask_net net) {
  static gpu_net* t2 = nullptr;
  static gpu_net* t7 = nullptr;
  gpu_net*& p = net == MULTITASK_T2 ? t2 : t7;
  if (!p) {
    p = new gpu_net(net, true);
    cltest::keep_until_exit(&p->ws);
  }
  return p;
}

#define REQUIRE_NET(h)                                                     \
  do {                                                                     \
    if (!cltest::platform_present()) GTEST_SKIP() << "no OpenCL platform"; \
    ASSERT_TRUE((h)->ready) << "the network did not set up on the device"; \
  } while (0)

const disc_frame& bright_disc() {
  static const disc_frame f = disc(120, 136, 84, 220, 40);
  return f;
}
const disc_frame& dark_disc() {
  static const disc_frame f = disc(140, 110, 90, 30, 180);
  return f;
}

TEST(MultitaskGpu, RecordedRunListIsTheGraphsAndNoShippedTableApplies) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    gpu_net* h = shared(net);
    REQUIRE_NET(h);
    std::vector<std::string> names;
    for (const oclKernelInfo& k : h->mgr()->runList) names.push_back(k.layerName);
    EXPECT_EQ(names, expected_run_list(net));
    // The shipped entries are empty: the loader finds none.
    oclGroupTuneInfo* table = net == MULTITASK_T2 ? t2_net_group_tune_info : t7_net_group_tune_info;
    EXPECT_FALSE(h->mgr()->LoadKernelsGroupSize(table, MULTITASK_TUNE_ENTRIES));
  }
}

TEST(MultitaskGpu, TableOfTheRunListLoadsAndOneWrongNameLoadsNothing) {
  gpu_net* h = shared(MULTITASK_T7);
  REQUIRE_NET(h);
  std::vector<oclKernelInfo>& list = h->mgr()->runList;
  std::vector<std::array<size_t, 3>> before;
  for (const oclKernelInfo& k : list) before.push_back({k.localSize[0], k.localSize[1], k.localSize[2]});
  // An entry of this device's model: first every size 1 x 1 x 1, then the
  // recorded sizes again.
  std::unique_ptr<oclGroupTuneInfo[]> table(new oclGroupTuneInfo[MULTITASK_TUNE_ENTRIES]());
  oclGroupTuneInfo& e = table[1];
  e.gpuName = gpu_type_names[h->mgr()->gpuType];
  e.count = static_cast<int>(list.size());
  for (size_t i = 0; i < list.size(); ++i) e.items[i] = {list[i].layerName.c_str(), 1, 1, 1};
  ASSERT_TRUE(h->mgr()->LoadKernelsGroupSize(table.get(), MULTITASK_TUNE_ENTRIES));
  for (const oclKernelInfo& k : list) {
    ASSERT_EQ(k.localSize[0] * k.localSize[1] * k.localSize[2], 1u) << k.layerName;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    e.items[i] = {list[i].layerName.c_str(), static_cast<int>(before[i][0]), static_cast<int>(before[i][1]),
                  static_cast<int>(before[i][2])};
  }
  // One renamed layer: nothing applies, not even the rows before it.
  const std::string renamed = "conv2d/99999";
  const char* kept = e.items[100].layerName;
  e.items[100].layerName = renamed.c_str();
  EXPECT_FALSE(h->mgr()->LoadKernelsGroupSize(table.get(), MULTITASK_TUNE_ENTRIES));
  EXPECT_EQ(list[0].localSize[0] * list[0].localSize[1] * list[0].localSize[2], 1u);
  // Another model's name or another row count: no entry qualifies.
  e.items[100].layerName = kept;
  e.gpuName = "Adreno640";
  EXPECT_FALSE(h->mgr()->LoadKernelsGroupSize(table.get(), MULTITASK_TUNE_ENTRIES));
  e.gpuName = gpu_type_names[h->mgr()->gpuType];
  e.count -= 1;
  EXPECT_FALSE(h->mgr()->LoadKernelsGroupSize(table.get(), MULTITASK_TUNE_ENTRIES));
  e.count += 1;
  ASSERT_TRUE(h->mgr()->LoadKernelsGroupSize(table.get(), MULTITASK_TUNE_ENTRIES));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].localSize[0], before[i][0]) << i;
    EXPECT_EQ(list[i].localSize[1], before[i][1]) << i;
    EXPECT_EQ(list[i].localSize[2], before[i][2]) << i;
  }
  // The frames still run with the restored sizes.
  EXPECT_TRUE(h->run(uniform_frame(200)));
}

TEST(MultitaskGpu, MasksFollowTheBrightness) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    gpu_net* h = shared(net);
    REQUIRE_NET(h);
    for (const disc_frame* f : {&bright_disc(), &dark_disc()}) {
      ASSERT_TRUE(h->run(f->rgb));
      for (int d = 1; d <= 3; ++d) {
        int checked = 0;
        EXPECT_EQ(oracle_misses(*f, h->foreground(d), d, &checked), 0) << "mask head " << d;
        EXPECT_GT(checked, kMtSize * kMtSize / 4);
      }
    }
    for (uint8_t level : {100, 150}) {
      ASSERT_TRUE(h->run(uniform_frame(level)));
      for (int d = 1; d <= 3; ++d) {
        const std::vector<uint8_t> fg = h->foreground(d);
        EXPECT_EQ(std::count(fg.begin(), fg.end(), 1), level > 128 ? kMtSize * kMtSize : 0)
            << "level " << int(level) << " head " << d;
      }
    }
    EXPECT_EQ(h->ws.status, 0);
  }
}

TEST(MultitaskGpu, SceneHeadScoresTheMeanBrightness) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  gpu_net* h = shared(MULTITASK_T2);
  REQUIRE_NET(h);
  for (uint8_t level : {16, 112, 144, 240}) {
    ASSERT_TRUE(h->run(uniform_frame(level)));
    const std::vector<float> scores = h->scene();
    // The GPU passes the scores through; the API normalises them.
    ASSERT_EQ(scores.size(), 8u);
    EXPECT_EQ(std::max_element(scores.begin(), scores.end()) - scores.begin(), scene_class(level))
        << "level " << int(level);
  }
}

TEST(MultitaskGpu, ReplayEqualsThePerOperatorRun) {
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    gpu_net* replayed = shared(net);
    REQUIRE_NET(replayed);
    gpu_net per_op(net, false);
    ASSERT_TRUE(per_op.ready);
    const disc_frame& f = bright_disc();
    ASSERT_TRUE(replayed->run(f.rgb));
    ASSERT_TRUE(per_op.run(f.rgb));
    for (int d = 1; d <= 3; ++d) {
      const std::vector<uint8_t> a = replayed->foreground(d), b = per_op.foreground(d);
      size_t differ = 0;
      for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
      // Both runs enqueue the same kernels (no sum is folded into a
      // convolution): at most a pixel on the threshold may flip.
      EXPECT_LE(differ, 16u) << "mask head " << d;
    }
    if (net == MULTITASK_T2) {
      const std::vector<float> a = replayed->scene(), b = per_op.scene();
      ASSERT_EQ(a.size(), 8u);
      ASSERT_EQ(b.size(), 8u);
      for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(a[k], b[k], 2e-3f) << k;
    }
    EXPECT_EQ(per_op.ws.status, 0);
  }
}

TEST(MultitaskGpu, BindingAndRunningLeaveTheModelDataUntouched) {
#ifdef MULTITASK_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  for (multitask_net net : kNets) {
    SCOPED_TRACE(net_label(net));
    gpu_net* h = shared(net);
    REQUIRE_NET(h);
    ASSERT_TRUE(h->run(bright_disc().rgb));
    multitask_model fresh;
    ASSERT_EQ(multitask_generate(net, fresh), "");
    const uint8_t* embedded = net == MULTITASK_T2 ? t2_model_data : t7_model_data;
    EXPECT_EQ(std::memcmp(fresh.data.data(), embedded, fresh.data.size()), 0);
  }
}

TEST(MultitaskGpu, PackedImagesAreTheBackendsPacking) {
  // Each shape of t2 against the backend's packer over the same values.
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, t2_net_init, t2_net_run, t2_net_uninit, "COPT", 1, nullptr, 0, 0), 0);
  const net_graph& g = multitask_graph(MULTITASK_T2);
  const std::vector<std::vector<float>> real = multitask_unpack(MULTITASK_T2, t2_model_data);
  std::set<std::vector<int32_t>> shapes;
  for (const net_layer& l : g.layers) {
    if (l.op != NET_CONV) continue;
    const net_weight& w = g.weights[static_cast<size_t>(l.weight)];
    const bool depthwise = l.conv.group != 1;
    if (!shapes.insert({w.n, w.c, w.h, w.w, depthwise}).second) continue;
    SCOPED_TRACE(l.name);
    // The backend takes weights as N x KH x KW x M halves (depthwise KH x KW x N).
    const std::vector<float>& v = real[static_cast<size_t>(l.weight)];
    const std::vector<float>& b = real[static_cast<size_t>(l.weight) + 1];
    std::vector<uint16_t> nhwc(v.size()), bias(b.size());
    for (int32_t o = 0; o < w.n; ++o) {
      for (int32_t c = 0; c < w.c; ++c) {
        for (int32_t t = 0; t < w.h * w.w; ++t) {
          const float x = v[(static_cast<size_t>(o) * w.c + c) * w.h * w.w + t];
          const size_t at = depthwise ? static_cast<size_t>(t) * w.n + o
                                      : (static_cast<size_t>(o) * w.h * w.w + t) * w.c + c;
          nhwc[at] = float_to_half_one(x);
        }
      }
    }
    for (size_t k = 0; k < b.size(); ++k) bias[k] = float_to_half_one(b[k]);
    _vtensor_ weight(&ws);
    weight.n = w.n;
    weight.c = w.c;
    weight.h = w.h;
    weight.w = w.w;
    _vtensor_ bias_tensor(&ws);
    uint16_t* packed = pack_weights_half4(&ws, &weight, &bias_tensor, nhwc.data(), bias.data(), depthwise);
    ASSERT_NE(packed, nullptr);
    const size_t halves = static_cast<size_t>(weight.image_w) * weight.image_h * 4;
    ASSERT_EQ(halves * 2, w.bytes);
    const uint8_t* ours = t2_model_data + w.offset;
    if (depthwise) {
      // Only the first ceil(N/4) texels of the bias row carry meaning.
      const size_t meaningful =
          (static_cast<size_t>(weight.image_h - 1) * weight.image_w + (w.n + 3) / 4) * 4;
      EXPECT_EQ(std::memcmp(packed, ours, meaningful * 2), 0);
    } else {
      EXPECT_EQ(std::memcmp(packed, ours, halves * 2), 0);
    }
    ws_free(&ws, packed);
  }
  EXPECT_GT(shapes.size(), 20u);
  impl_uninit(&ws);
}

}  // namespace
