// The GPU's layout operators on the device: values move without arithmetic,
// so every result is exact. Padding, channel shuffle, space-to-depth from a
// float buffer, channel split and depth-to-space into a plane, and the shapes
// they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cl_ops.h"
#include "cl_reference.h"
#include "cl_tensor.h"
#include "cl_test_util.h"
#include "log_capture.h"
#include "zest_log.h"

namespace {

using cltest::Image;

// Draws c*h*w values from random_halves with the given seed in the range -4 to 4, keeps them in *v
// as the reference, and uploads them in NHWC order. So v[(y*w+x)*c+k] is channel k at row y,
// column x, which is the indexing every test below uses on the returned vector.
std::unique_ptr<_vtensor_> image_input(_workspace_* ws, int c, int h, int w, uint32_t seed,
                                       std::vector<float>* v) {
  *v = cltest::random_halves(static_cast<size_t>(c) * h * w, seed, -4, 4);
  auto t = cltest::make_tensor(ws, 1, c, h, w, "in");
  cltest::upload_nhwc(t.get(), *v);
  return t;
}

// Sets only the four spatial pads; the value-initialized struct leaves every other field zero,
// including pad_c_after, which the refusal test sets by hand.
opp_pad pads(int ht, int hb, int wl, int wr) {
  opp_pad p = {};
  p.pad_h_before = ht;
  p.pad_h_after = hb;
  p.pad_w_before = wl;
  p.pad_w_after = wr;
  return p;
}

// Each case pads a different mix of sides, including sides with zero pad, so that asymmetric
// offsets are covered.
TEST(ClLayout, PadAddsZeroRowsAndColumns) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  struct Case {
    int c, h, w;
    opp_pad p;
  } cases[] = {{8, 4, 4, pads(1, 1, 1, 1)}, {5, 3, 6, pads(0, 2, 3, 0)}, {3, 5, 2, pads(2, 0, 0, 1)}};
  // i feeds both the seed and the kernel name, so each case records under its own name rather than
  // reusing the previous case's record.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << "x" << c.h << "x" << c.w);
    std::vector<float> x;
    auto in = image_input(ws, c.c, c.h, c.w, 10 + i, &x);
    // For the second case, 3+0+2 gives 5 rows and 6+3+0 gives 9 columns.
    const int oh = c.h + c.p.pad_h_before + c.p.pad_h_after, ow = c.w + c.p.pad_w_before + c.p.pad_w_after;
    auto out = cltest::make_tensor(ws, 1, c.c, oh, ow, "padded");
    const std::string name = "pad/" + std::to_string(i++);
    ASSERT_EQ(cltest::record_and_replay(
                  ws, [&] { return cl_ops_pad_gpu_fp16(name.c_str(), ws, in.get(), out.get(), &c.p); }),
              0);
    EXPECT_EQ(out->fuse_state, 24);
    const Image ix(c.c, c.h, c.w, x);
    Image want(c.c, oh, ow);
    // Each output pixel reads the input at (y - top, x - left). get is used rather than at because
    // those coordinates fall outside the input along the padded border, where the test expects
    // zeros.
    for (int y = 0; y < oh; ++y) {
      for (int xx = 0; xx < ow; ++xx) {
        for (int k = 0; k < c.c; ++k)
          want.at(y, xx, k) = ix.get(y - c.p.pad_h_before, xx - c.p.pad_w_before, k);
      }
    }
    cltest::expect_exact(cltest::read_image(out.get()), want);
  }
}

TEST(ClLayout, ShuffleInterleavesTheGroups) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  // (channels, groups): the specified shapes, and ones whose blocks do not
  // line up with the groups.
  const int cases[][2] = {{16, 2}, {24, 3}, {16, 4}, {8, 4}, {10, 5}, {6, 3}, {9, 3}, {4, 1}};
  int i = 0;
  for (const auto& c : cases) {
    const int ch = c[0], g = c[1];
    SCOPED_TRACE(testing::Message() << ch << " channels, " << g << " groups");
    std::vector<float> x;
    auto in = image_input(ws, ch, 3, 4, 20 + i, &x);
    auto out = cltest::make_tensor(ws, 1, ch, 3, 4, "shuffled");
    const std::string name = "shuffle/" + std::to_string(i++);
    ASSERT_EQ(
        cltest::record_and_replay(
            ws, [&] { return cl_ops_shufflechannel_gpu_fp16(name.c_str(), ws, in.get(), out.get(), g); }),
        0);
    Image want(ch, 3, 4);
    // There are 12 pixels in the 3x4 image. Output channel k*g+j takes input channel j*(ch/g)+k.
    // With 6 channels and 3 groups, output 1 takes input 2, output 2 takes input 4, and output 3
    // takes input 1.
    for (int p = 0; p < 12; ++p) {
      for (int k = 0; k < ch / g; ++k) {
        for (int j = 0; j < g; ++j)
          want.v[static_cast<size_t>(p) * ch + k * g + j] = x[p * ch + j * (ch / g) + k];
      }
    }
    cltest::expect_exact(cltest::read_image(out.get()), want);
    const auto texels = cltest::read_texels(out.get());
    // Texels hold four channels, so the channel count is rounded up to a multiple of 4 (10 and 9
    // both become 12). The unused lanes past ch must stay zero.
    const int c4 = (ch + 3) / 4 * 4;
    for (int p = 0; p < 12; ++p) {
      for (int k = ch; k < c4; ++k) ASSERT_EQ(texels[p * c4 + k], 0.0f);
    }
  }
}

TEST(ClLayout, SpaceToDepthReadsAFloatBufferIntoAnImage) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  // (input channels, block, output height, output width); the input may have
  // more rows than the blocks need.
  const int cases[][5] = {{1, 2, 3, 4, 0}, {3, 2, 2, 3, 1}, {2, 3, 2, 2, 0}, {4, 2, 2, 2, 0}};
  int i = 0;
  for (const auto& c : cases) {
    // extra adds input rows beyond b*oh that the operator must ignore. The case {3,2,2,3,1} gives
    // a 5x6 input with 3 channels and a 2x3 output with 12 channels.
    const int ci = c[0], b = c[1], oh = c[2], ow = c[3], extra = c[4];
    const int ih = b * oh + extra, iw = b * ow, co = b * b * ci;
    SCOPED_TRACE(testing::Message() << ci << " channels, block " << b);
    const auto x = cltest::random_halves(static_cast<size_t>(ci) * ih * iw, 30 + i, -3, 3);
    auto in = cltest::make_tensor(ws, 1, ci, ih, iw, "plane");
    auto out = cltest::make_tensor(ws, 1, co, oh, ow, "blocks");
    const opp_spacedepth p = {b, 0};
    const std::string name = "s2d/" + std::to_string(i++);
    // The same call is used first to record and then to run. That way the host values set between
    // the two steps are what the run reads.
    auto call = [&] { return cl_ops_space2depth_gpu_fp16(name.c_str(), ws, in.get(), out.get(), &p); };
    // Host values written after the set-up go up in per-op mode (in replay,
    // GPU work fills the input buffer).
    ASSERT_EQ(cltest::record_per_op(ws, call), 0);
    cltest::set_host_nhwc(in.get(), x);
    ASSERT_EQ(cltest::run_per_op(ws, call), 0);
    EXPECT_EQ(out->fuse_state, 23);
    Image want(co, oh, ow);
    const Image ix(ci, ih, iw, x);
    // Output channel (dy*b+dx)*ci+k comes from input row y*b+dy, column xx*b+dx, channel k. With
    // b=2 and ci=3, channel 7 is dy=1, dx=0, k=1. Rows past b*oh are never read.
    for (int y = 0; y < oh; ++y) {
      for (int xx = 0; xx < ow; ++xx) {
        for (int dy = 0; dy < b; ++dy) {
          for (int dx = 0; dx < b; ++dx) {
            for (int k = 0; k < ci; ++k)
              want.at(y, xx, (dy * b + dx) * ci + k) = ix.at(y * b + dy, xx * b + dx, k);
          }
        }
      }
    }
    cltest::expect_exact(cltest::read_image(out.get()), want);
  }
}

TEST(ClLayout, SplitRoutesWholeTexelBlocks) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  // Every part size is a multiple of 4, so each output receives whole texels of the input.
  const std::vector<std::vector<int>> cases = {{8, 8}, {4, 4, 4}, {4, 4, 4, 4}, {12, 4}, {4, 8, 4}};
  int i = 0;
  for (const auto& counts : cases) {
    int total = 0;
    for (int c : counts) total += c;
    SCOPED_TRACE(testing::Message() << total << " channels into " << counts.size());
    std::vector<float> x;
    auto in = image_input(ws, total, 2, 3, 40 + i, &x);
    std::vector<std::unique_ptr<_vtensor_>> owned;
    std::vector<_vtensor_*> outs;
    for (int c : counts) {
      owned.push_back(cltest::make_tensor(ws, 1, c, 2, 3, "part"));
      outs.push_back(owned.back().get());
    }
    const std::string name = "split/" + std::to_string(i++);
    ASSERT_EQ(cltest::record_and_replay(
                  ws, [&] { return cl_ops_tf_split_gpu_fp16(name.c_str(), ws, in.get(), outs, 1); }),
              0);
    // first is the running channel offset into the input. For {4, 8, 4}, the parts take channels
    // 0-3, 4-11 and 12-15.
    int first = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      Image want(counts[k], 2, 3);
      for (int p = 0; p < 6; ++p) {
        for (int c = 0; c < counts[k]; ++c)
          want.v[static_cast<size_t>(p) * counts[k] + c] = x[p * total + first + c];
      }
      cltest::expect_exact(cltest::read_image(outs[k]), want);
      // Each part must also report the NHWC layout after the split.
      EXPECT_EQ(outs[k]->layout, LAYOUT_NHWC);
      first += counts[k];
    }
  }
}

TEST(ClLayout, DepthToSpaceWritesAPlaneOfBytesOrFloats) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  // The specified values: 1.0 -> 255, 0.5 -> 127, -0.2 -> 0, 1.7 -> 255.
  {
    auto in = cltest::make_tensor(ws, 1, 4, 1, 1, "d2s_in");
    cltest::upload_nhwc(in.get(), {1.0f, 0.5f, -0.2f, 1.7f});
    auto out = cltest::make_tensor(ws, 1, 1, 2, 2, "d2s_out");
    // Block size 0 is passed and kind 1 selects byte output. The block is then taken from the
    // shapes: 4 channels on a 1x1 input fill a 2x2 plane.
    const opp_spacedepth p = {0, 1};
    ASSERT_EQ(cltest::record_and_replay(
                  ws, [&] { return cl_ops_depth2space_gpu_fp16("d2s/values", ws, in.get(), out.get(), &p); }),
              0);
    EXPECT_EQ(out->fuse_state, 20);
    // Reads the byte plane that the operator wrote.
    const uint8_t* bytes = out->u8_data(LAYOUT_NHWC, false);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{255, 127, 0, 255}));
  }
  int i = 0;
  for (int c : {4, 9, 16}) {
    for (int kind : {0, 1}) {
      // c is a perfect square, so the truncated square root is exact: the blocks are 2, 3 and 4.
      // The output plane is b*h by b*w, single channel.
      const int b = static_cast<int>(std::sqrt(c)), h = 3, w = 5;
      SCOPED_TRACE(testing::Message() << c << " channels, kind " << kind);
      std::vector<float> x;
      auto in = image_input(ws, c, h, w, 50 + i, &x);
      // Dividing by 4 maps the -4..4 inputs into -1..1, so the byte scaling below stays near its
      // 0..255 range.
      for (float& v : x) v = v / 4;  // within [-1, 1]
      cltest::upload_nhwc(in.get(), x);
      auto out = cltest::make_tensor(ws, 1, 1, b * h, b * w, "plane");
      const opp_spacedepth p = {0, kind};
      const std::string name = "d2s/" + std::to_string(i++);
      ASSERT_EQ(
          cltest::record_and_replay(
              ws, [&] { return cl_ops_depth2space_gpu_fp16(name.c_str(), ws, in.get(), out.get(), &p); }),
          0);
      // A work group spans the pixel's channel groups and, when it fits, the
      // whole row of 5 (taken as it is, not as a power of two); the 3 rows
      // then take the largest power of two that divides them, 1.
      const oclKernelInfo& record = cltest::gpu_mgr()->kernels.find(name)->second;
      // A pixel's channels span ceil(c/4) texel groups, which is 3 for 9 channels.
      const size_t groups = static_cast<size_t>(c + 3) / 4;
      // The local size is checked only when a row of 5 fits beside the groups. With a limit of 256
      // and 16 channels, 256/4 = 64 > 5, so the expected local size is {4, 5, 1}.
      if (static_cast<size_t>(record.maxGroupSize) / groups > static_cast<size_t>(w)) {
        EXPECT_EQ(std::vector<size_t>(record.localSize, record.localSize + 3),
                  (std::vector<size_t>{groups, static_cast<size_t>(w), 1}));
      }
      std::vector<float> want(static_cast<size_t>(b) * h * b * w);
      for (int y = 0; y < h; ++y) {
        for (int xx = 0; xx < w; ++xx) {
          for (int k = 0; k < c; ++k) {
            // Channel k lands at sub-row k/b and sub-column k%b of its pixel's block. With b=3 and
            // k=5, that is row y*3+1, column xx*3+2.
            want[(static_cast<size_t>(y) * b + k / b) * b * w + xx * b + k % b] = x[(y * w + xx) * c + k];
          }
        }
      }
      if (kind == 1) {
        const uint8_t* bytes = out->u8_data(LAYOUT_NHWC, false);
        ASSERT_NE(bytes, nullptr);
        for (size_t k = 0; k < want.size(); ++k) {
          // The expected byte is 0 for negatives and otherwise the truncated v*255 capped at 255.
          // For example, 0.5 gives 127.5, which becomes 127, matching the values checked above.
          const float v = want[k] * 255.0f;
          ASSERT_EQ(bytes[k], v < 0 ? 0 : std::min(255, static_cast<int>(v))) << k;
        }
      } else {
        const float* floats = out->f32_data(LAYOUT_NHWC, false);
        ASSERT_NE(floats, nullptr);
        // The float kind must reproduce the inputs exactly, since values are only moved.
        EXPECT_EQ(std::vector<float>(floats, floats + want.size()), want);
      }
    }
  }
}

TEST(ClLayout, ShapesThatWouldReadOrWritePastAnImageAreRefused) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  auto t4 = cltest::make_tensor(ws, 1, 4, 4, 4, "t4");
  auto t8 = cltest::make_tensor(ws, 1, 8, 4, 4, "t8");
  auto t5 = cltest::make_tensor(ws, 1, 5, 4, 4, "t5");
  auto t6 = cltest::make_tensor(ws, 1, 4, 6, 6, "t6");
  auto t16 = cltest::make_tensor(ws, 1, 16, 2, 2, "t16");
  auto t16t = cltest::make_tensor(ws, 1, 16, 3, 2, "t16t");
  auto t3 = cltest::make_tensor(ws, 1, 3, 4, 4, "t3");
  auto plane = cltest::make_tensor(ws, 1, 1, 4, 4, "plane");
  auto small_plane = cltest::make_tensor(ws, 1, 1, 3, 4, "small_plane");
  // Same spatial pads as ok_pad plus 4 trailing channels. t6 (6x6) matches the spatial padding of
  // a 4x4 input, so only the channel pad can cause the refusal.
  const opp_pad channel_pad = [] {
    opp_pad p = pads(1, 1, 1, 1);
    p.pad_c_after = 4;
    return p;
  }();
  const opp_pad ok_pad = pads(1, 1, 1, 1);
  const opp_pad negative = pads(-1, 0, 0, 0);
  // Block size 2 for space-to-depth; kinds 0, 1 and 2 for depth-to-space, where kind 2 is expected
  // to be refused.
  const opp_spacedepth block = {2, 0}, bytes = {0, 1}, kind2 = {0, 2};
  // five repeats t4 so that only the number of outputs differs. odd pairs 5 and 3 channels, halves
  // uses 4x4 parts for a 2x2 input, and too_many asks for 12 channels from 8.
  std::vector<_vtensor_*> one = {t4.get()}, five = {t4.get(), t4.get(), t4.get(), t4.get(), t4.get()},
                          odd = {t5.get(), t3.get()}, halves = {t4.get(), t4.get()},
                          too_many = {t8.get(), t4.get()};
  // Each entry holds a label, a call and the error code it must return. For example, t4 into t8
  // with block 2 needs 16 output channels, t6 with block 2 gives 3x3 but t16 is 2x2, and t16t's 3
  // rows need 6 input rows where t4 has 4.
  const std::vector<cltest::RefusedCall> cases = {
      {"pad of channels", [&] { return cl_ops_pad_gpu_fp16("x", ws, t4.get(), t6.get(), &channel_pad); },
       ERR_CL_UNSUPPORTED},
      {"negative pad", [&] { return cl_ops_pad_gpu_fp16("x", ws, t4.get(), t4.get(), &negative); },
       ERR_CL_UNSUPPORTED},
      {"pad into the wrong size", [&] { return cl_ops_pad_gpu_fp16("x", ws, t4.get(), t4.get(), &ok_pad); },
       ERR_CL_SHAPE},
      {"shuffle groups not dividing",
       [&] { return cl_ops_shufflechannel_gpu_fp16("x", ws, t5.get(), t5.get(), 2); }, ERR_CL_UNSUPPORTED},
      {"shuffle of zero groups",
       [&] { return cl_ops_shufflechannel_gpu_fp16("x", ws, t4.get(), t8.get(), 0); }, ERR_CL_UNSUPPORTED},
      {"shuffle into other dims",
       [&] { return cl_ops_shufflechannel_gpu_fp16("x", ws, t4.get(), t8.get(), 2); }, ERR_CL_SHAPE},
      {"space2depth channels without a square ratio",
       [&] { return cl_ops_space2depth_gpu_fp16("x", ws, t4.get(), t8.get(), &block); }, ERR_CL_SHAPE},
      {"space2depth width mismatch",
       [&] { return cl_ops_space2depth_gpu_fp16("x", ws, t6.get(), t16.get(), &block); }, ERR_CL_SHAPE},
      {"space2depth of zero channels",
       [&] {
         // The zero-channel tensor lives only inside the call and is freed when the lambda
         // returns.
         auto e = cltest::make_tensor(ws, 1, 0, 4, 4);
         return cl_ops_space2depth_gpu_fp16("x", ws, e.get(), t16.get(), &block);
       },
       ERR_CL_SHAPE},
      {"space2depth rows short",
       [&] { return cl_ops_space2depth_gpu_fp16("x", ws, t4.get(), t16t.get(), &block); }, ERR_CL_SHAPE},
      {"split into one", [&] { return cl_ops_tf_split_gpu_fp16("x", ws, t8.get(), one, 1); },
       ERR_CL_UNSUPPORTED},
      {"split into five", [&] { return cl_ops_tf_split_gpu_fp16("x", ws, t16.get(), five, 1); },
       ERR_CL_UNSUPPORTED},
      {"split into odd counts", [&] { return cl_ops_tf_split_gpu_fp16("x", ws, t8.get(), odd, 1); },
       ERR_CL_UNSUPPORTED},
      {"split of too few channels", [&] { return cl_ops_tf_split_gpu_fp16("x", ws, t8.get(), too_many, 1); },
       ERR_CL_SHAPE},
      {"split of other dims", [&] { return cl_ops_tf_split_gpu_fp16("x", ws, t16.get(), halves, 1); },
       ERR_CL_SHAPE},
      {"depth2space of 5 channels",
       [&] { return cl_ops_depth2space_gpu_fp16("x", ws, t5.get(), plane.get(), &bytes); }, ERR_CL_SHAPE},
      {"depth2space into too few rows",
       [&] {
         // A 4-channel 2x2 input needs a 4x4 plane, but small_plane has only 3 rows.
         auto in = cltest::make_tensor(ws, 1, 4, 2, 2);
         return cl_ops_depth2space_gpu_fp16("x", ws, in.get(), small_plane.get(), &bytes);
       },
       ERR_CL_SHAPE},
      {"depth2space of kind 2",
       [&] { return cl_ops_depth2space_gpu_fp16("x", ws, t4.get(), plane.get(), &kind2); },
       ERR_CL_UNSUPPORTED},
  };
  testsupport::LogCapture log;
  cltest::expect_refused(ws, cases);
  // The log must hold the message for layer "x" with 8 output and 4 input channels. That is the
  // t4-into-t8 pairing used by the shuffle and space2depth cases.
  EXPECT_TRUE(log.contains("x, output->c = 8, input->c = 4", 6));
  // A refused call must leave no kernel recorded under the name "x".
  EXPECT_EQ(cltest::gpu_mgr()->kernels.count("x"), 0u);
}

}  // namespace
