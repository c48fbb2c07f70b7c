// A small network of GPU operators through the engine: impl_init with
// "cl_image16", the two recording passes of impl_prepare, and every frame
// replayed from the run list; the same network run operator by operator
// (replay off) gives the same scores and mask, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cl_tensor.h"
#include "cl_test_util.h"
#include "impl_ids.h"
#include "log_capture.h"
#include "ops.h"
#include "zest_log.h"

namespace {

// frame 3 x 24 x 32 -> data -> conv 3x3/2 (+ relu6 in place) -> max pool ->
// depthwise 3x3 (+ relu into its own tensor) -> 1x1 conv -> sum with the
// pooled map (+ relu in place) -> resize x2 -> conv 3x3 to 3 classes ->
// softmax -> mask 24 x 32... at half resolution: 12 x 16.
struct Net {
  _workspace_* ws;
  std::vector<uint8_t> frame;
  std::unique_ptr<_vtensor_> in, mean, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, mask;
  std::unique_ptr<_vtensor_> w1, b1, wd, bd, wp, bp, wo, bo;
  opp_conv c1 = {}, cd = {}, cp = {}, co = {};
  opp_pooling pool = {};
  opp_interp up = {0};

  explicit Net(_workspace_* w) : ws(w) {
    frame.resize(24 * 32 * 3);
    in = cltest::make_tensor(ws, 1, 3, 24, 32, "frame");
    mean = cltest::make_tensor(ws, 1, 1, 1, 1, "mean");
    cltest::set_host_nchw(mean.get(), {127.0f});
    t0 = cltest::make_tensor(ws, 1, 3, 24, 32, "t0");
    t1 = cltest::make_tensor(ws, 1, 8, 12, 16, "t1");
    t2 = cltest::make_tensor(ws, 1, 8, 6, 8, "t2");
    t3 = cltest::make_tensor(ws, 1, 8, 6, 8, "t3");
    t4 = cltest::make_tensor(ws, 1, 8, 6, 8, "t4");
    t5 = cltest::make_tensor(ws, 1, 8, 6, 8, "t5");
    t6 = cltest::make_tensor(ws, 1, 8, 6, 8, "t6");
    t7 = cltest::make_tensor(ws, 1, 8, 12, 16, "t7");
    t8 = cltest::make_tensor(ws, 1, 3, 12, 16, "t8");
    t9 = cltest::make_tensor(ws, 1, 3, 12, 16, "t9");
    mask = cltest::make_tensor(ws, 1, 1, 12, 16, "mask");
    auto param = [this](int n, int c, int h, int w, uint32_t seed, float range) {
      auto t = cltest::make_tensor(ws, n, c, h, w, "param");
      cltest::set_host_nchw(t.get(),
                            cltest::random_halves(static_cast<size_t>(n) * c * h * w, seed, -range, range));
      return t;
    };
    w1 = param(8, 3, 3, 3, 1, 0.3f);
    b1 = param(1, 8, 1, 1, 2, 0.5f);
    wd = param(8, 1, 3, 3, 3, 0.5f);
    bd = param(1, 8, 1, 1, 4, 0.5f);
    wp = param(8, 8, 1, 1, 5, 0.5f);
    bp = param(1, 8, 1, 1, 6, 0.5f);
    wo = param(3, 8, 3, 3, 7, 0.3f);
    bo = param(1, 3, 1, 1, 8, 0.5f);
    auto conv = [](int k, int pad, int stride, int group) {
      opp_conv p = {};
      p.kernel_h = p.kernel_w = k;
      p.pad_top = p.pad_left = p.pad_bottom = p.pad_right = pad;
      p.stride_h = p.stride_w = stride;
      p.dilation_h = p.dilation_w = 1;
      p.group = group;
      return p;
    };
    c1 = conv(3, 1, 2, 1);
    cd = conv(3, 1, 1, 8);
    cp = conv(1, 0, 1, 1);
    co = conv(3, 1, 1, 1);
    pool.kernel_h = pool.kernel_w = 3;
    pool.stride_h = pool.stride_w = 2;
    pool.pad_top = pool.pad_left = pool.pad_bottom = pool.pad_right = 1;
  }

  void set_frame(uint32_t seed) {
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<uint8_t>((i * 131 + seed * 7919 + (i / 96) * 3) & 0xFF);
    in->bind_u8(frame.data(), 1, 3, 24, 32);
  }

  // Each tensor is released after its last use, as the networks do: its
  // image goes back to the pool for a later tensor of the same size.
  void run() {
    ops_data("data", ws, in.get(), t0.get(), mean.get(), 1.0f / 128);
    ops_conv("conv1", ws, t0.get(), t1.get(), w1.get(), b1.get(), &c1);
    ops_reluma("conv1/relu6", ws, t1.get(), t1.get(), 6.0f);
    t0->release();
    ops_maxpooling("pool1", ws, t1.get(), t2.get(), nullptr, &pool);
    t1->release();
    ops_conv("dw2", ws, t2.get(), t3.get(), wd.get(), bd.get(), &cd);
    ops_relu("dw2/relu", ws, t3.get(), t4.get());
    t3->release();
    ops_conv("pw2", ws, t4.get(), t5.get(), wp.get(), bp.get(), &cp);
    t4->release();
    std::vector<_vtensor_*> addends = {t5.get(), t2.get()};
    ops_esum("join_add", ws, addends, t6.get());
    ops_relu("join_add/relu", ws, t6.get(), t6.get());
    t5->release();
    t2->release();
    ops_interp("up", ws, t6.get(), t7.get(), &up);
    t6->release();
    ops_conv("classes", ws, t7.get(), t8.get(), wo.get(), bo.get(), &co);
    t7->release();
    ops_softmax("softmax", ws, t8.get(), t9.get());
    t8->release();
    std::vector<_vtensor_*> scores = {t9.get()}, masks = {mask.get()};
    ops_mask_postprocessor("mask", ws, scores, masks, nullptr);
  }
};

Net* g_net = nullptr;

// The weight binder of a network prepares with prepare_run set around the call.
int32_t prepare(_workspace_* ws) {
  ws->prepare_run = true;
  const int32_t result = impl_prepare(ws, nullptr, 0);
  ws->prepare_run = false;
  return result;
}

int32_t net_init(_workspace_*) { return 0; }
int32_t net_run(_workspace_*, int32_t) {
  g_net->run();
  return 0;
}
void net_uninit() {}

struct Result {
  std::vector<float> scores;
  std::vector<uint8_t> mask;
};

Result read_result(Net& net) {
  Result r;
  // The device objects themselves: replay does not relabel the tensors.
  r.scores = cltest::read_image(net.t9.get());
  r.mask.resize(12 * 16);
  if (!net.ws->runtime->ocl_mgr->ReadBuffer(net.mask->cl_u8, r.mask.data(), 12 * 16)) r.mask.clear();
  return r;
}

TEST(ClNetwork, ReplayedFramesMatchTheOperatorByOperatorRun) {
  if (!cltest::platform_present()) GTEST_SKIP() << "no OpenCL platform";
  cltest::enable_dev_policy();
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, net_init, net_run, net_uninit, "cl_image16", 1, nullptr, 0, 0), 0);
  ASSERT_TRUE(ws.use_gpu);
  ASSERT_EQ(ws.default_impl, IMPL_CL_IMAGE16);
  nnnOCLMgr_t* mgr = ws.runtime->ocl_mgr;
  {
    Net net(&ws);
    g_net = &net;
    net.set_frame(1);
    // No tuned table: the default local sizes stay.
    EXPECT_EQ(prepare(&ws), 0);
    EXPECT_EQ(ws.status, 0);
    // One launch per layer; the three activations folded into their producers.
    std::vector<std::string> layers;
    for (const oclKernelInfo& r : mgr->runList) layers.push_back(r.layerName);
    EXPECT_EQ(layers, (std::vector<std::string>{"data", "conv1", "pool1", "dw2", "pw2", "join_add", "up",
                                                "classes", "softmax", "mask"}));

    // Two frames by replay: the frame upload is all the host does.
    std::vector<Result> replayed;
    for (uint32_t f : {1u, 2u}) {
      net.set_frame(f);
      ASSERT_NE(cl_upload_buffer_u8(net.in.get(), CL_MEM_READ_WRITE), nullptr);
      ASSERT_EQ(impl_run(&ws), 1);
      replayed.push_back(read_result(net));
    }
    ASSERT_EQ(replayed[0].mask.size(), 12u * 16);
    EXPECT_NE(replayed[0].scores, replayed[1].scores);
    for (float v : replayed[0].scores) ASSERT_TRUE(std::isfinite(v));
    std::set<int> bytes(replayed[0].mask.begin(), replayed[0].mask.end());
    EXPECT_GE(bytes.size(), 2u) << "a mask of one value shows nothing";

    // The same network operator by operator.
    ws.replay_kernels = false;
    EXPECT_EQ(prepare(&ws), 0);
    EXPECT_EQ(mgr->runList.size(), 13u);  // the activations run by themselves
    for (uint32_t f : {1u, 2u}) {
      net.set_frame(f);
      ASSERT_EQ(impl_run(&ws), 1);
      const Result per_op = read_result(net);
      EXPECT_EQ(per_op.scores, replayed[f - 1].scores) << "frame " << f;
      EXPECT_EQ(per_op.mask, replayed[f - 1].mask) << "frame " << f;
    }

    // A launch that cannot be enqueued fails the replayed frame.
    ws.replay_kernels = true;
    EXPECT_EQ(prepare(&ws), 0);
    mgr->runList[3].localSize[0] = 3;
    testsupport::LogCapture log;
    EXPECT_EQ(impl_run(&ws), ERR_CL_KERNEL);
    g_net = nullptr;
  }
  impl_uninit(&ws);
  EXPECT_EQ(mgr->program, nullptr);
  EXPECT_TRUE(mgr->kernels.empty());
  EXPECT_TRUE(mgr->imagePool.empty());
}

}  // namespace
