// The OpenCL manager and GPU tensor storage on a real device (PoCL's CPU
// device here, through the development device policy): program builds,
// memory objects, the image pool, uploads, the run list and its replay, and
// a small network replayed against its per-operator run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cl_device.h"
#include "cl_ops.h"
#include "cl_tensor.h"
#include "cl_test_util.h"
#include "half.h"
#include "log_capture.h"
#include "ops.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// Levels passed as the second argument of LogCapture::contains, so each check matches a message
// only at the level it was logged with.
constexpr int kError = 6;
constexpr int kWarning = 5;
constexpr int kInfo = 4;

// A manager of its own (the shared workspace's stays untouched).
struct OwnManager {
  // Held by value, so a test using OwnManager gets a manager whose Init, Uninit and image pool
  // leave the shared workspace's manager alone; ok holds Init's result and must be asserted before
  // mgr is used.
  nnnOCLMgr_t mgr;
  bool ok = false;
  explicit OwnManager(bool profiling = false, bool tune = false) {
    // The first two flags carry the caller's profiling and tune choices; the last two, which the
    // build test below sets to read AllKernel.cl and to save a header, stay off here.
    ok = mgr.Init(profiling, tune, false, false);
  }
};

// Lets a test see whether the manager released or kept an image by watching this count fall; n
// stays 0 if the query fails, since its status is ignored.
cl_uint ref_count(cl_mem m) {
  cl_uint n = 0;
  clGetMemObjectInfo(m, CL_MEM_REFERENCE_COUNT, sizeof n, &n, nullptr);
  return n;
}

TEST(ClDevice, InitBuildsTheEmbeddedProgramOnTheDevelopmentDevice) {
  CLTEST_REQUIRE_GPU();
  nnnOCLMgr_t* shared = cltest::gpu_mgr();
  EXPECT_NE(shared->context, nullptr);
  EXPECT_NE(shared->queue, nullptr);
  EXPECT_NE(shared->program, nullptr);
  // An unrecognised device keeps model 0: usable only by the policy.
  EXPECT_EQ(shared->gpuType, 0);
  EXPECT_FALSE(shared->IsSupportedGpu());
  EXPECT_TRUE(cl_device_usable(shared));
  EXPECT_GT(shared->maxWorkItemSizes[0], 0u);

  {
    LogCapture log;
    // Logging is raised to info only around GetPlatformInfo, because its property lines are info
    // messages, and set back to error before the checks.
    zest_set_log(ZEST_LOG_INFO, nullptr);
    EXPECT_TRUE(shared->GetPlatformInfo());
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    EXPECT_TRUE(log.contains("Get platform Info:", kInfo));
    EXPECT_TRUE(log.contains("CL_PLATFORM_VENDOR: ", kInfo));
    EXPECT_TRUE(log.contains("CL_DEVICE_MAX_WORK_GROUP_SIZE: ", kInfo));
  }

  OwnManager own;
  ASSERT_TRUE(own.ok);
  // A second Init replaces everything the first made.
  EXPECT_TRUE(own.mgr.Init(false, false, false, false));
  EXPECT_NE(own.mgr.program, nullptr);
  // Uninit nulls context, queue and program; calling it again on the emptied manager still returns
  // true.
  EXPECT_TRUE(own.mgr.Uninit());
  EXPECT_EQ(own.mgr.context, nullptr);
  EXPECT_EQ(own.mgr.queue, nullptr);
  EXPECT_EQ(own.mgr.program, nullptr);
  EXPECT_TRUE(own.mgr.Uninit());
}

TEST(ClDevice, ProgramBuildFailuresAreLoggedAndReported) {
  CLTEST_REQUIRE_GPU();
  {
    // The override swaps the program source for this scope. The kernel uses an undeclared name, so
    // the build fails. The compiler's build log names that identifier and is logged at info level,
    // which is why the level is raised before Init.
    const cltest::ProgramSourceOverride broken(
        "__kernel void broken(__global float* p) { p[0] = undeclared; }");
    LogCapture log;
    zest_set_log(ZEST_LOG_INFO, nullptr);
    nnnOCLMgr_t mgr;
    EXPECT_FALSE(mgr.Init(false, false, false, false));
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    // A failed build leaves program null.
    EXPECT_EQ(mgr.program, nullptr);
    EXPECT_TRUE(log.contains("[Error] UnknownAllKernel failed to build program...", kError));
    EXPECT_TRUE(log.contains("CL_BUILD_PROGRAM_FAILURE", kError));
    EXPECT_TRUE(log.contains("undeclared", kInfo)) << log.dump();  // the build log
    EXPECT_TRUE(log.contains("BuildProgramFromFile/BuildProgramFromBin Wrong", kWarning));
  }

  // Building from "AllKernel.cl" in the current directory, and saving the
  // built program as a header there.
  char cwd[4096];
  // Init with its third flag set reads AllKernel.cl from the current directory. The test therefore
  // moves into the temporary directory and deletes any leftover copy, so the missing-file case is
  // certain. The working directory is restored at the end.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = testing::TempDir();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::remove("AllKernel.cl");
  {
    LogCapture log;
    nnnOCLMgr_t mgr;
    // With no file, the read fails first and the program is then reported as not interpreted, so
    // Init returns false.
    EXPECT_FALSE(mgr.Init(false, false, true, false));
    EXPECT_TRUE(log.contains("ERROR: Failed to open file AllKernel.cl", kError));
    EXPECT_TRUE(log.contains("[Error]failed to interpret cl functions in file AllKernel.cl!!", kError));
  }
  {
    // A one-line valid kernel is enough to build. The fourth flag makes Init write the built
    // binary as a header whose lines end in \r\n, so getline keeps the \r on the first line.
    std::ofstream("AllKernel.cl") << "__kernel void copy(__global float* p) { p[1] = p[0]; }\n";
    // Removing any old header first means the line checked below comes from this Init.
    std::remove("./UnknownAllKernel64bit_bin.h");
    nnnOCLMgr_t mgr;
    EXPECT_TRUE(mgr.Init(false, false, true, true));
    std::ifstream header("./UnknownAllKernel64bit_bin.h", std::ios::binary);
    std::string first_line;
    std::getline(header, first_line);
    EXPECT_EQ(first_line, "#ifndef __UnknownAllKernel_bin_H__\r");
    std::remove("AllKernel.cl");
    std::remove("./UnknownAllKernel64bit_bin.h");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(ClDevice, BuffersAndImagesRoundTrip) {
  CLTEST_REQUIRE_GPU();
  nnnOCLMgr_t& mgr = *cltest::gpu_mgr();
  uint8_t src[64], dst[64];
  for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i + 1);
  cl_mem a = mgr.CreateBuffer(64, CL_MEM_READ_WRITE);
  cl_mem b = mgr.CreateBuffer(64, CL_MEM_READ_WRITE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> zeros(64, 0);
  // OpenCL leaves a new buffer's contents undefined, so both buffers are zeroed first; untouched
  // bytes can then be compared with 0.
  ASSERT_TRUE(mgr.WriteBuffer(a, zeros.data(), 64, 0));
  ASSERT_TRUE(mgr.WriteBuffer(b, zeros.data(), 64, 0));
  ASSERT_TRUE(mgr.WriteBuffer(a, src, 32, 16));  // bytes 16..47
  ASSERT_TRUE(mgr.CopyBuffer(16, a, b, 16));     // bytes 16..31 only
  ASSERT_TRUE(mgr.ReadBuffer(a, dst, 64));
  // Trace: in a, bytes 16..47 hold src[0..31], that is 1..32; in b, only bytes 16..31 hold 1..16
  // and the rest stays 0.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], i >= 16 && i < 48 ? src[i - 16] : 0) << i;
  ASSERT_TRUE(mgr.ReadBuffer(b, dst, 64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], i >= 16 && i < 32 ? src[i - 16] : 0) << i;

  std::vector<uint16_t> texels(3 * 2 * 4), back(texels.size());
  // The 24 halves fill 4 lanes of each texel of the 3 x 2 image and run from -2 to 3.75 in steps
  // of 0.25. All are exact in fp16, so the round trip is compared for equality.
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = float_to_half_one(0.25f * static_cast<float>(i) - 2);
  // The last argument false keeps these images out of the pool tested below.
  cl_mem img = mgr.CreateImage(3, 2, CL_MEM_READ_WRITE, nullptr, false);
  cl_mem copy = mgr.CreateImage(3, 2, CL_MEM_READ_WRITE, nullptr, false);
  ASSERT_NE(img, nullptr);
  ASSERT_TRUE(mgr.WriteImage(img, texels.data(), 3, 2));
  ASSERT_TRUE(mgr.CopyImage(3, 2, img, copy, 0));
  ASSERT_TRUE(mgr.ReadImage(copy, back.data(), 3, 2));
  EXPECT_EQ(back, texels);
  // An image made from host data takes rows of width * 8 bytes.
  cl_mem from_host = mgr.CreateImage(3, 2, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, texels.data(), false);
  ASSERT_NE(from_host, nullptr);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(mgr.ReadImage(from_host, back.data(), 3, 2));
  EXPECT_EQ(back, texels);

  LogCapture log;
  EXPECT_FALSE(mgr.ReadBuffer(nullptr, dst, 4));
  // -38 is CL_INVALID_MEM_OBJECT, the standard OpenCL code for a null memory object; the log
  // carries both the number and the name.
  EXPECT_TRUE(log.contains("Read Buffer failed! ret = -38", kError));
  EXPECT_TRUE(log.contains("CL_INVALID_MEM_OBJECT", kError));
  // Reading 65 bytes from a 64-byte buffer is out of range and fails.
  EXPECT_FALSE(mgr.ReadBuffer(a, dst, 65));
  // A zero width cannot make an image and a negative size cannot make a buffer. Both return null,
  // and the image failure is logged.
  EXPECT_EQ(mgr.CreateImage(0, 2, CL_MEM_READ_WRITE, nullptr, false), nullptr);
  EXPECT_TRUE(log.contains("failed to create image object!! ret = ", kError));
  EXPECT_EQ(mgr.CreateBuffer(-1, CL_MEM_READ_WRITE), nullptr);
  // Every object made in this test is released, including from_host, whose host data was copied
  // when it was created.
  for (cl_mem m : {a, b, img, copy, from_host}) EXPECT_EQ(mgr.ReleaseMemObject(m), CL_SUCCESS);
}

TEST(ClDevice, ImagePoolReusesExactSizesOldestFirst) {
  CLTEST_REQUIRE_GPU();
  OwnManager own;
  ASSERT_TRUE(own.ok);
  nnnOCLMgr_t& mgr = own.mgr;
  // This manager's pool starts empty, so a and b are new images; true allows CreateImage to hand
  // out a pooled image.
  cl_mem a = mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, true);
  cl_mem b = mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  mgr.RecycleImage(a, 8, 4);
  mgr.RecycleImage(b, 8, 4);
  mgr.RecycleImage(a, 8, 4);  // handed back twice: pooled once
  EXPECT_EQ(mgr.imagePool.size(), 2u);
  // None of these four matches a pooled entry. Width 16, height 8, read-only flags and reuse off
  // each force a new image, so the pool still holds a and b afterwards.
  cl_mem wide = mgr.CreateImage(16, 4, CL_MEM_READ_WRITE, nullptr, true);
  cl_mem tall = mgr.CreateImage(8, 8, CL_MEM_READ_WRITE, nullptr, true);
  cl_mem read_only = mgr.CreateImage(8, 4, CL_MEM_READ_ONLY, nullptr, true);
  cl_mem no_reuse = mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, false);
  for (cl_mem m : {wide, tall, read_only, no_reuse}) {
    EXPECT_NE(m, nullptr);
    EXPECT_NE(m, a);
    EXPECT_NE(m, b);
  }
  EXPECT_EQ(mgr.imagePool.size(), 2u);
  // Exact 8 x 4 read-write requests with reuse on take pooled images oldest first, a then b. With
  // the pool then empty, the third request makes a new image.
  EXPECT_EQ(mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, true), a);
  EXPECT_EQ(mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, true), b);
  cl_mem fresh = mgr.CreateImage(8, 4, CL_MEM_READ_WRITE, nullptr, true);
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);

  // An image the pool cannot key is released rather than dropped.
  clRetainMemObject(wide);
  // The extra retain lets the release done by RecycleImage show as a drop from 2 to 1, and leaves
  // wide valid for the release at the end. Width 0 gives the pool no key.
  ASSERT_EQ(ref_count(wide), 2u);
  mgr.RecycleImage(wide, 0, 4);
  EXPECT_EQ(ref_count(wide), 1u);
  EXPECT_TRUE(mgr.imagePool.empty());

  // A weight image handed back by its tensor is released, never handed out
  // for writing; the read-write image behind it is.
  cl_mem weights = mgr.CreateImage(4, 2, CL_MEM_READ_ONLY, nullptr, false);
  cl_mem scratch = mgr.CreateImage(4, 2, CL_MEM_READ_WRITE, nullptr, true);
  ASSERT_NE(weights, nullptr);
  ASSERT_NE(scratch, nullptr);
  clRetainMemObject(weights);
  // weights is handed back first but, being read-only, is released (count 2 to 1). The next 4 x 2
  // read-write request therefore gets scratch, and the pool is empty again.
  mgr.RecycleImage(weights, 4, 2);
  mgr.RecycleImage(scratch, 4, 2);
  EXPECT_EQ(mgr.CreateImage(4, 2, CL_MEM_READ_WRITE, nullptr, true), scratch);
  EXPECT_EQ(ref_count(weights), 1u);
  EXPECT_TRUE(mgr.imagePool.empty());
  clReleaseMemObject(weights);
  clReleaseMemObject(scratch);

  // Teardown releases what is pooled.
  for (cl_mem m : {a, b, tall}) clRetainMemObject(m);
  // Each of a, b and tall was retained once more. Uninit's release of the pooled reference then
  // leaves count 1, which proves the release, and the test drops the last reference itself.
  mgr.RecycleImage(a, 8, 4);
  mgr.RecycleImage(b, 8, 4);
  mgr.RecycleImage(tall, 8, 8);
  mgr.Uninit();
  EXPECT_TRUE(mgr.imagePool.empty());
  for (cl_mem m : {a, b, tall}) {
    EXPECT_EQ(ref_count(m), 1u);
    clReleaseMemObject(m);
  }
  // These were never pooled when Uninit ran, so the test releases them itself.
  for (cl_mem m : {wide, read_only, no_reuse, fresh}) clReleaseMemObject(m);
}

// ---- Tensor storage --------------------------------------------------------------------------

TEST(ClTensorStorage, ImagesHoldFourChannelsATexelAndPaddingIsZero) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  // From float data: 5 channels make two texels a pixel.
  auto t = cltest::make_tensor(ws, 1, 5, 4, 4, "s5");
  // 5 channels need two texels a pixel, so the 1 x 5 x 4 x 4 tensor makes an 8 x 4 image. Its 80
  // values fill it, with channel 4 alone in each second texel.
  const auto values = cltest::random_halves(80, 7, -3, 3);
  cltest::upload_nhwc(t.get(), values);
  EXPECT_EQ(t->kind, KIND_CL_IMAGE_F16);
  EXPECT_EQ(t->image_w, 8);
  EXPECT_EQ(t->image_h, 4);
  const auto texels = cltest::read_texels(t.get());
  ASSERT_EQ(texels.size(), 8u * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The texels of pixel (x, y) start at float (y * 8 + 2 * x) * 4 of the read-back array,
      // which holds 8 x 4 texels of 4 floats.
      const float* first = &texels[(y * 8 + 2 * x) * 4];
      const float* second = &texels[(y * 8 + 2 * x + 1) * 4];
      for (int k = 0; k < 4; ++k) EXPECT_EQ(first[k], values[(y * 4 + x) * 5 + k]);
      EXPECT_EQ(second[0], values[(y * 4 + x) * 5 + 4]);  // channel 4 in R of texel 2x + 1
      EXPECT_EQ(second[1], 0.0f);
      EXPECT_EQ(second[2], 0.0f);
      EXPECT_EQ(second[3], 0.0f);
    }
  }
  // The host accessor reads the image back.
  const float* host = t->f32_data(LAYOUT_NHWC, false);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(std::vector<float>(host, host + 80), values);

  // From uint8 data with its quantisation, and from fp16 data (8 channels: no staging).
  auto q = cltest::make_tensor(ws, 1, 3, 2, 2, "q3");
  std::vector<uint8_t> bytes = {0, 1, 2, 10, 20, 30, 100, 128, 200, 250, 254, 255};
  q->bind_u8(bytes.data(), 1, 3, 2, 2);
  // Zero point 128 and scale 0.25: byte 0 becomes -32, 128 becomes 0 and 255 becomes 31.75,
  // matching the expected (b - 128) * 0.25.
  q->set_quant(0, 0, 0.25f, 128);
  ASSERT_NE(cl_upload_image(q.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC), nullptr);
  const auto got_q = cltest::read_image(q.get());
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(got_q[i], (static_cast<int>(bytes[i]) - 128) * 0.25f);
  auto h = cltest::make_tensor(ws, 1, 8, 1, 3, "h8");
  const auto hv = cltest::random_halves(24, 9);
  std::vector<uint16_t> halves(24);
  float_to_half(halves.data(), hv.data(), 24);
  // The tensor points at the test's own halves as NHWC fp16 host data, with f16_external set.
  h->host_f16 = halves.data();
  h->f16_external = 1;
  h->kind = KIND_HOST_F16;
  h->layout = LAYOUT_NHWC;
  ASSERT_NE(cl_upload_image(h.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC), nullptr);
  EXPECT_EQ(cltest::read_image(h.get()), hv);
  // The tensor is released while halves is still alive. The pointer is then cleared, so the tensor
  // no longer refers to the test's vector once it is gone.
  h->release();
  h->host_f16 = nullptr;

  // A batch of two has no image and keeps its storage label.
  auto batch = cltest::make_tensor(ws, 2, 4, 2, 2, "n2");
  cltest::set_host_nhwc(batch.get(), std::vector<float>(32, 1.0f));
  // With n = 2, both the image lookup and the upload give null.
  EXPECT_EQ(cl_tensor_image(batch.get(), CL_MEM_READ_WRITE), nullptr);
  EXPECT_EQ(cl_upload_image(batch.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC), nullptr);
  EXPECT_EQ(batch->kind, KIND_HOST_F32);

  // A tensor that takes another shape gets an image of that shape.
  t->c = 9;
  t->kind = 0;
  ASSERT_NE(cl_tensor_image(t.get(), CL_MEM_READ_WRITE), nullptr);
  EXPECT_EQ(t->image_w, 12);
}

TEST(ClTensorStorage, BufferUploadsPadWithZerosAndTheFrameUploadCompletes) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  auto f = cltest::make_tensor(ws, 1, 5, 1, 1, "f5");
  cltest::set_host_nchw(f.get(), {1, 2, 3, 4, 5});
  // The five floats go up as a buffer of eight, and the three tail lanes read back as zero.
  cl_mem fb = cl_upload_buffer_f32(f.get(), CL_MEM_READ_WRITE);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(f->kind, KIND_CL_BUFFER_F32);
  float floats[8];
  ASSERT_TRUE(mgr->ReadBuffer(fb, floats, sizeof floats));
  EXPECT_EQ(std::vector<float>(floats, floats + 8), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
  // An upload with nothing to send keeps the label.
  EXPECT_EQ(cl_upload_buffer_f32(f.get(), CL_MEM_READ_WRITE), fb);
  EXPECT_EQ(f->kind, KIND_CL_BUFFER_F32);

  auto g = cltest::make_tensor(ws, 1, 6, 1, 1, "g6");
  cltest::set_host_nchw(g.get(), {0.5f, -1, 2, 3, 4, 65504});
  // Six values become eight halves in NHWC order. 65504 is the largest finite fp16 value, so it
  // survives exactly, and lanes 6 and 7 are zero.
  cl_mem gb = cl_upload_buffer_f16(g.get(), CL_MEM_READ_ONLY, LAYOUT_NHWC);
  ASSERT_NE(gb, nullptr);
  uint16_t halves[8];
  ASSERT_TRUE(mgr->ReadBuffer(gb, halves, sizeof halves));
  EXPECT_EQ(half_to_float_one(halves[0]), 0.5f);
  EXPECT_EQ(half_to_float_one(halves[5]), 65504.0f);
  EXPECT_EQ(halves[6], 0);
  EXPECT_EQ(halves[7], 0);

  // The frame is the caller's: once the upload returns it may change.
  std::vector<uint8_t> frame(2 * 3 * 3);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(7 * i);
  const std::vector<uint8_t> sent = frame;
  auto in = cltest::make_tensor(ws, 1, 3, 2, 3, "frame");
  in->bind_u8(frame.data(), 1, 3, 2, 3);
  cl_mem ub = cl_upload_buffer_u8(in.get(), CL_MEM_READ_WRITE);
  ASSERT_NE(ub, nullptr);
  // The frame held 0, 7, 14, … 119 when it was uploaded. Filling it with 0xEE right after, and
  // still reading back those values, shows the buffer no longer depends on it.
  std::fill(frame.begin(), frame.end(), 0xEE);
  std::vector<uint8_t> back(frame.size());
  ASSERT_TRUE(mgr->ReadBuffer(ub, back.data(), static_cast<int>(back.size())));
  EXPECT_EQ(back, sent);
  EXPECT_EQ(in->kind, KIND_CL_BUFFER_U8);
  // A frame bound in NCHW goes up interleaved.
  std::vector<uint8_t> planar = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60, 7, 8, 9, 10, 11, 12};
  in->bind_u8_nchw(planar.data(), 1, 3, 2, 3);
  ASSERT_EQ(cl_upload_buffer_u8(in.get(), CL_MEM_READ_WRITE), ub);
  ASSERT_TRUE(mgr->ReadBuffer(ub, back.data(), static_cast<int>(back.size())));
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 10, 7, 2, 20, 8, 3, 30, 9, 4, 40, 10, 5, 50, 11, 6, 60, 12}));
  EXPECT_EQ(planar[1], 2);  // the caller's planes are not rearranged
}

// ---- Run list ---------------------------------------------------------------------------------

TEST(ClRunList, RecordsReplayWithDefaultLocalSizesAndReportFailures) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  // 8 channels are two texels a pixel, so each kernel's global size is (2, 16, 64): channel
  // blocks, width 16, height 64.
  auto a = cltest::make_tensor(ws, 1, 8, 64, 16, "ra");
  auto b = cltest::make_tensor(ws, 1, 8, 64, 16, "rb");
  auto c = cltest::make_tensor(ws, 1, 8, 64, 16, "rc");
  const auto values = cltest::random_halves(8 * 64 * 16, 3, -2, 2);
  cltest::upload_nhwc(a.get(), values);
  // A layer returns 0 on success; the softmax is not called once the relu returns an error, and
  // that error is returned.
  auto layers = [&] {
    int r = cl_ops_reluma_gpu_fp16("runlist/relu1", ws, a.get(), b.get(), 1.0f);
    return r != 0 ? r : cl_ops_softmax_gpu_fp16("runlist/softmax2", ws, b.get(), c.get());
  };
  ASSERT_EQ(cltest::record_and_replay(ws, layers), 0);
  ASSERT_EQ(mgr->runList.size(), 2u);
  EXPECT_EQ(mgr->runList[0].layerName, "runlist/relu1");
  EXPECT_EQ(mgr->runList[1].layerName, "runlist/softmax2");
  for (const oclKernelInfo& r : mgr->runList) {
    EXPECT_EQ(r.workDim, 3);
    EXPECT_EQ(r.globalSize[0], 2u);
    EXPECT_EQ(r.globalSize[1], 16u);
    EXPECT_EQ(r.globalSize[2], 64u);
    // Recomputing the default from a copy of the record must give the recorded local size, so
    // recording applies the default.
    oclKernelInfo want = r;
    mgr->SetDefaultLocalSize(&want);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(r.localSize[d], want.localSize[d]);
  }
  const auto out = cltest::read_image(c.get());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], std::min(std::max(values[i], 0.0f), 1.0f));

  // A second preparation reuses each layer's kernel and rebuilds the list.
  const cl_kernel relu_kernel = mgr->kernels.at("runlist/relu1").kernel;
  ASSERT_EQ(cltest::record_and_replay(ws, layers), 0);
  EXPECT_EQ(mgr->runList.size(), 2u);
  EXPECT_EQ(mgr->kernels.at("runlist/relu1").kernel, relu_kernel);
  EXPECT_EQ(mgr->runList[0].kernel, relu_kernel);

  // A local size that does not divide: the replay stops there and says so.
  mgr->runList[1].localSize[1] = 3;
  LogCapture log;
  zest_set_log(ZEST_LOG_INFO, nullptr);
  EXPECT_FALSE(mgr->RunKernels());
  EXPECT_TRUE(log.contains("****runlist/softmax2 clEnqueueNDRangeKernel faield: ", kInfo));
  EXPECT_TRUE(log.contains("global(2, 16, 64), local(", kInfo));
  EXPECT_TRUE(log.contains("CL_INVALID_WORK_GROUP_SIZE", kError));
  // Finish waits for the relu enqueued before the failure, so the shared queue is idle for what
  // follows.
  mgr->Finish();

  // Tuning needs a profiling queue.
  mgr->bTune = true;
  EXPECT_FALSE(mgr->RunKernels());
  mgr->bTune = false;
  zest_set_log(ZEST_LOG_ERROR, nullptr);
  EXPECT_TRUE(log.contains("tuning needs a profiling queue", kWarning));
  // The list is cleared so later tests do not replay these records.
  mgr->ClearRunList();
}

TEST(ClRunList, TuningMeasuresDividingSizesAndPrintsATable) {
  CLTEST_REQUIRE_GPU();
  // A profiling queue with tuning on, on a manager of its own so the shared one is unaffected.
  OwnManager own(true, true);
  ASSERT_TRUE(own.ok);
  nnnOCLMgr_t& mgr = own.mgr;
  cl_int st = CL_SUCCESS;
  oclKernelInfo k;
  // The record is built by hand the way recording builds one. It runs the softmax kernel over two
  // 8 x 2 images with global size (2, 4, 2) and the device's group limit for this kernel. It is
  // also entered in kernels under its layer name.
  k.kernel = clCreateKernel(mgr.program, "softmax", &st);
  ASSERT_EQ(st, CL_SUCCESS);
  cl_mem in = mgr.CreateImage(8, 2, CL_MEM_READ_WRITE, nullptr, false);
  cl_mem out = mgr.CreateImage(8, 2, CL_MEM_READ_WRITE, nullptr, false);
  clSetKernelArg(k.kernel, 0, sizeof in, &in);
  clSetKernelArg(k.kernel, 1, sizeof out, &out);
  k.globalSize[0] = 2;
  k.globalSize[1] = 4;
  k.globalSize[2] = 2;
  k.workDim = 3;
  k.maxGroupSize = mgr.GetKernelWorkGroupSize(k.kernel);
  k.layerName = "tune/softmax";
  mgr.kernels["tune/softmax"] = k;
  mgr.runList.push_back(k);
  // Tuning prints each measurement and the final table to stdout, so stdout is captured around the
  // run.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mgr.RunKernels());
  const std::string text = testing::internal::GetCapturedStdout();
  const oclKernelInfo& tuned = mgr.runList[0];
  // Whatever local size tuning picks, each dimension must divide the global size.
  for (int d = 0; d < 3; ++d) EXPECT_EQ(tuned.globalSize[d] % tuned.localSize[d], 0u);
  char table[256];
  std::snprintf(table, sizeof table,
                "Tuning Result:\n{\n\"Unkown\",1,\n{\n{\"tune/softmax\",{%d,%d,%d}}\n}\n};\n",
                static_cast<int>(tuned.localSize[0]), static_cast<int>(tuned.localSize[1]),
                static_cast<int>(tuned.localSize[2]));
  // A measurement line starts with the record index, the layer name and the global size.
  EXPECT_NE(text.find("0-tune/softmax:(2,4,2): "), std::string::npos) << text;
  EXPECT_NE(text.find(table), std::string::npos) << text;
  // The profiled replay leaves one event per record, released with the list.
  mgr.bTune = false;
  // Two plain replays run on the profiling queue, after which the record holds an event.
  EXPECT_TRUE(mgr.RunKernels());
  EXPECT_TRUE(mgr.RunKernels());
  EXPECT_NE(mgr.runList[0].event, nullptr);
  // Uninit releases the list with its event. The images were made outside the pool, so they are
  // released separately.
  mgr.Uninit();
  mgr.ReleaseMemObject(in);
  mgr.ReleaseMemObject(out);
}

}  // namespace
