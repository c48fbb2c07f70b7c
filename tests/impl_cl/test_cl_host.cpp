// The GPU backend's host-side logic, without a device: GPU model table and
// platform scan, default work sizes, the program header format, weight
// packing, dequantisation and the fp16 weight dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cl_device.h"
#include "cl_weights.h"
#include "fake_ocl.h"
#include "half.h"
#include "log_capture.h"
#include "ocl_mgr.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

namespace {

using testsupport::LogCapture;

TEST(ClHost, GpuModelFromVersionAndVendor) {
  struct Case {
    const char* version;
    const char* vendor;
    int model;
  } cases[] = {
      {"OpenCL 2.0 Adreno(TM) 505", "QUALCOMM", 1},
      {"OpenCL 2.0 Adreno(TM) 509", "QUALCOMM", 4},
      {"OpenCL 2.0 Adreno(TM) 510", "QUALCOMM", 4},
      {"OpenCL 2.0 Adreno(TM) 512", "QUALCOMM", 4},
      {"OpenCL 2.0 Adreno(TM) 530", "QUALCOMM", 5},
      {"OpenCL 2.0 Adreno(TM) 612", "QUALCOMM", 6},
      {"OpenCL 2.0 Adreno(TM) 615", "QUALCOMM", 7},
      {"OpenCL 2.0 Adreno(TM) 616", "QUALCOMM", 7},
      {"OpenCL 2.0 Adreno(TM) 630", "QUALCOMM", 9},
      {"OpenCL 2.0 Adreno(TM) 640", "QUALCOMM", 10},
      {"OpenCL 1.2 CUDA", "NVIDIA Corporation", 13},
      // Driver suffixes are not recognised; the version wins over the vendor.
      {"OpenCL 2.0 Adreno(TM) 630 ", "QUALCOMM", 0},
      {"OpenCL 2.0 Adreno(TM) 630 V@415.0", "ARM", 11},
      {"OpenCL 1.2 v1.r26p0", "ARM", 11},
      {"OpenCL 1.2", "Imagination Technologies", 12},
      {"OpenCL 3.0 PoCL HSTR: pthread-x86_64-pc-linux-gnu-haswell", "The pocl project", 0},
      {nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    // A null version and vendor give model 0, as an unrecognised device does.
    EXPECT_EQ(recognise_gpu_model(c.version, c.vendor), c.model) << (c.version ? c.version : "null");
  }
  // For each model index, whether gpu_model_has_program reports a built-in program; model 0, the
  // unrecognised one, has none.
  const bool has_program[OCL_GPU_TYPE_COUNT] = {false, true, false, false, true, false, true, true,
                                                false, true, true,  true,  true, true,  false};
  for (int m = 0; m < OCL_GPU_TYPE_COUNT; ++m) EXPECT_EQ(gpu_model_has_program(m), has_program[m]) << m;
}

TEST(ClHost, PlatformScanTakesTheFirstGpuThenAnyDeviceOnlyByPolicy) {
  // Per platform: has a GPU, has any device.
  struct Platform {
    bool gpu, any;
  };
  // The probe callback records i for a GPU probe of platform i and 100 + i for an any-device
  // probe, so the expected vectors show the exact probe order.
  auto scan = [](std::vector<Platform> platforms, bool accept_any, std::vector<int>* probed) {
    return select_platform_device(static_cast<int>(platforms.size()), accept_any, [&](int i, bool want_gpu) {
      probed->push_back(want_gpu ? i : 100 + i);
      return want_gpu ? platforms[i].gpu : platforms[i].any;
    });
  };
  std::vector<int> probed;
  // The first GPU is on platform 1, so platform 2 is never probed.
  EXPECT_EQ(scan({{false, true}, {true, true}, {true, true}}, false, &probed), 1);
  EXPECT_EQ(probed, (std::vector<int>{0, 1}));
  probed.clear();
  // With no GPU and accept_any off, the scan returns -1 after the GPU probes and makes no
  // any-device probe.
  EXPECT_EQ(scan({{false, true}, {false, false}}, false, &probed), -1);
  EXPECT_EQ(probed, (std::vector<int>{0, 1}));
  // The any-type scan runs only after the whole GPU scan found nothing.
  probed.clear();
  EXPECT_EQ(scan({{false, false}, {false, true}}, true, &probed), 1);
  EXPECT_EQ(probed, (std::vector<int>{0, 1, 100, 101}));
  probed.clear();
  // A GPU found on platform 1 ends the scan before any any-device probe, even with accept_any on.
  EXPECT_EQ(scan({{false, true}, {true, true}}, true, &probed), 1);
  EXPECT_EQ(probed, (std::vector<int>{0, 1}));
  probed.clear();
  // With no platforms there is nothing to probe, and the result is -1.
  EXPECT_EQ(scan({}, true, &probed), -1);
}

// The specified rule, for comparison where it yields a legal size.
void spec_local_size(const int64_t g[3], int64_t m, int64_t l[3]) {
  // Odd dimensions take their whole global size and even ones start at 2. Each dimension then
  // doubles while its global size divides by twice its current value and the doubled product stays
  // below m. Example: g = (8, 16, 1) with m = 64 goes (2, 2, 1), (8, 2, 1), then (8, 4, 1);
  // doubling again would reach 64.
  for (int i = 0; i < 3; ++i) l[i] = g[i] % 2 != 0 ? g[i] : 2;
  // A start that is already at or above m is returned unchanged, even when it exceeds m.
  if (l[0] * l[1] * l[2] >= m) return;
  for (int d = 0; d < 3; ++d) {
    while (g[d] % (2 * l[d]) == 0) {
      int64_t p = 2;
      for (int o = 0; o < 3; ++o) p *= o == d ? l[d] : l[o];
      if (p >= m) break;
      l[d] *= 2;
    }
  }
}

TEST(ClHost, DefaultLocalSizeDividesAndFitsTheDevice) {
  // 18 sizes mix odd values, powers of two and others, and the limits go down to 1 and 3, so odd
  // global sizes larger than the limit occur.
  const int64_t sizes[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 33, 64, 99, 127, 128, 255, 256, 500, 1023};
  const int limits[] = {1, 3, 8, 64, 256, 1024, 4096};
  nnnOCLMgr_t mgr;
  int checked = 0;
  for (int64_t a : sizes) {
    for (int64_t b : sizes) {
      for (int64_t c : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{16}, int64_t{255}}) {
        for (int m : limits) {
          oclKernelInfo k;
          const int64_t g[3] = {a, b, c};
          for (int i = 0; i < 3; ++i) k.globalSize[i] = static_cast<size_t>(g[i]);
          k.maxGroupSize = m;
          mgr.SetDefaultLocalSize(&k);
          SCOPED_TRACE(testing::Message() << a << "," << b << "," << c << " max " << m);
          int64_t product = 1;
          for (int i = 0; i < 3; ++i) {
            // Whatever the sizes, every result must be at least 1, must divide its global size,
            // and the three must multiply to no more than m.
            ASSERT_GE(k.localSize[i], 1u);
            ASSERT_EQ(static_cast<int64_t>(k.globalSize[i]) % static_cast<int64_t>(k.localSize[i]), 0);
            product *= static_cast<int64_t>(k.localSize[i]);
          }
          ASSERT_LE(product, m);
          int64_t want[3];
          spec_local_size(g, m, want);
          // The rule starts odd dimensions at their full size, so it can exceed m (255 with m =
          // 64, for example); the result must equal it only where it fits.
          if (want[0] * want[1] * want[2] <= m) {
            ASSERT_EQ(static_cast<int64_t>(k.localSize[0]), want[0]);
            ASSERT_EQ(static_cast<int64_t>(k.localSize[1]), want[1]);
            ASSERT_EQ(static_cast<int64_t>(k.localSize[2]), want[2]);
          }
          ++checked;
        }
      }
    }
  }
  // 18 x 18 x 5 x 7 = 11340 combinations are checked.
  EXPECT_GT(checked, 10000);
}

TEST(ClHost, ProgramHeaderHasSeventeenValuesThenSixteenALine) {
  unsigned char bytes[33];
  // The bytes are 0, 8, … 248, and for i = 32, 256 wraps to 0.
  for (int i = 0; i < 33; ++i) bytes[i] = static_cast<unsigned char>(i * 8);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  write_cl_bin_header(f, "UnknownAllKernel", bytes, sizeof bytes);
  std::string text(4096, '\0');
  rewind(f);
  text.resize(fread(&text[0], 1, text.size(), f));
  fclose(f);
  std::string want =
      "#ifndef __UnknownAllKernel_bin_H__\r\n #define __UnknownAllKernel_bin_H__\r\n static const "
      "char UnknownAllKernelBin[] = \r\n {\r\n";
  for (int i = 0; i < 33; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, (i != 0 && i % 16 == 0) ? "%3d,\r\n" : "%3d,", bytes[i]);
    want += v;
  }
  want += "\r\n};\r\n\n#endif\r\n";
  EXPECT_EQ(text, want);
  // 17 values before the first line end.
  EXPECT_EQ(text.find("128,\r\n"), want.find(" {\r\n") + 4 + 16 * 4);
}

// A tensor with device objects may have uploads queued that read its host
// areas: they finish before the areas are freed.
TEST(ClHost, ReleaseWaitsForQueuedUploadsBeforeFreeingHostAreas) {
  // fake.finishes counts the queue finishes that release asks for.
  testsupport::FakeOcl fake;
  _workspace_ ws;
  _vtensor_ on_device(&ws, 1, 4, 2, 2);
  // f32_data with true gives on_device a host area of its own. With a device buffer as well,
  // release must finish the queue once before freeing that area.
  ASSERT_NE(on_device.f32_data(LAYOUT_NHWC, true), nullptr);
  on_device.cl_f32 = fake.make_buffer(nullptr, 64);
  on_device.release();
  EXPECT_EQ(fake.finishes, 1);
  // Host data only, or device objects without owned host areas: no wait.
  _vtensor_ host_only(&ws, 1, 4, 2, 2);
  ASSERT_NE(host_only.f32_data(LAYOUT_NHWC, true), nullptr);
  host_only.release();
  _vtensor_ device_only(&ws, 1, 4, 2, 2);
  device_only.cl_u8 = fake.make_buffer(nullptr, 16);
  device_only.release();
  // Neither host_only nor device_only adds a finish, so the count stays 1.
  EXPECT_EQ(fake.finishes, 1);
}

// ---- Weight packing ----------------------------------------------------------------------

std::vector<uint16_t> halves_of(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  float_to_half(h.data(), v.data(), static_cast<int>(v.size()));
  return h;
}

TEST(ClHost, PackedWeightsHoldFilterTexelsThenTheBiasTexel) {
  _workspace_ ws;
  struct Case {
    int n, c, kh, kw;
    bool bias;
  } cases[] = {{6, 5, 3, 3, true}, {4, 8, 1, 1, true}, {3, 3, 2, 5, false}, {9, 1, 1, 3, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.n << "x" << k.c << "x" << k.kh << "x" << k.kw);
    // The two tensors supply shapes, and weight receives the image_w and image_h of the packing.
    _vtensor_ weight(&ws, k.n, k.c, k.kh, k.kw);
    _vtensor_ bias(&ws, 1, k.n, 1, 1);
    // [N][KH][KW][C] values: filter o, position p, channel ch -> distinct numbers.
    std::vector<float> w(static_cast<size_t>(k.n) * k.kh * k.kw * k.c);
    // w[i] = i + 1 makes every weight distinct and nonzero, and the negative biases cannot be
    // mistaken for weights.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i + 1);
    std::vector<float> b(k.n);
    for (int o = 0; o < k.n; ++o) b[o] = -static_cast<float>(o + 1);
    const auto wh = halves_of(w), bh = halves_of(b);
    // In the ordinary packing, each filter is one image row: KH * KW positions of ceil(C / 4)
    // texels, then one bias texel. For 6 x 5 x 3 x 3 that is 9 * 2 + 1 = 19 texels wide and 6 rows
    // tall.
    uint16_t* packed = pack_weights_half4(&ws, &weight, k.bias ? &bias : nullptr, wh.data(),
                                          k.bias ? bh.data() : nullptr, false);
    ASSERT_NE(packed, nullptr);
    const int c4 = (k.c + 3) / 4;
    ASSERT_EQ(weight.image_w, k.kh * k.kw * c4 + 1);
    ASSERT_EQ(weight.image_h, k.n);
    for (int o = 0; o < k.n; ++o) {
      for (int p = 0; p < k.kh * k.kw; ++p) {
        for (int ch = 0; ch < c4 * 4; ++ch) {
          // A position's channels run across its c4 texels in order, so lane ch of position p sits
          // at (o * image_w + p * c4) * 4 + ch. Lanes past C are zero.
          const float got = half_to_float_one(packed[(o * weight.image_w + p * c4) * 4 + ch]);
          const float want = ch < k.c ? w[(static_cast<size_t>(o) * k.kh * k.kw + p) * k.c + ch] : 0.0f;
          ASSERT_EQ(got, want) << "filter " << o << " position " << p << " channel " << ch;
        }
      }
      for (int m = 0; m < 4; ++m) {
        // The bias texel of row o holds the biases of the group of four filters containing o, with
        // indexes past the last filter clamped to it. Without a bias, all four lanes are zero.
        const int index = std::min(4 * (o / 4) + m, k.n - 1);
        const float got = half_to_float_one(packed[(o * weight.image_w + weight.image_w - 1) * 4 + m]);
        ASSERT_EQ(got, k.bias ? b[index] : 0.0f) << "bias lane " << m << " of row " << o;
      }
    }
    // The packed array comes from the workspace and is freed there.
    ws_free(&ws, packed);
  }
  // The worked example: rows 4 and 5 of six filters hold (b4, b5, b5, b5).
  _vtensor_ weight(&ws, 6, 5, 3, 3);
  std::vector<uint16_t> zeros(6 * 5 * 9, 0);
  const auto bh = halves_of({0, 1, 2, 3, 4, 5});
  _vtensor_ bias(&ws, 1, 6, 1, 1);
  uint16_t* packed = pack_weights_half4(&ws, &weight, &bias, zeros.data(), bh.data(), false);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(weight.image_w, 19);
  for (int row : {4, 5}) {
    const uint16_t* t = packed + (row * 19 + 18) * 4;
    EXPECT_EQ(half_to_float_one(t[0]), 4.0f);
    EXPECT_EQ(half_to_float_one(t[1]), 5.0f);
    EXPECT_EQ(half_to_float_one(t[2]), 5.0f);
    EXPECT_EQ(half_to_float_one(t[3]), 5.0f);
  }
  ws_free(&ws, packed);
}

TEST(ClHost, PackedDepthwiseWeightsHaveTheBiasRowLast) {
  _workspace_ ws;
  for (int n : {32, 5}) {
    SCOPED_TRACE(n);
    _vtensor_ weight(&ws, n, 1, 3, 3);
    _vtensor_ bias(&ws, 1, n, 1, 1);
    std::vector<float> w(static_cast<size_t>(9) * n);  // [KH][KW][N]
    // i % 1000 + 0.5 is exact in fp16 for the at most 288 values used here.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 1000) + 0.5f;
    std::vector<float> b(n);
    for (int i = 0; i < n; ++i) b[i] = 100.0f + i;
    const auto wh = halves_of(w), bh = halves_of(b);
    // In the depthwise packing, rows are ky and texels are kx * c4 + ch / 4. The image is
    // therefore 3 * c4 wide and four rows tall (three rows of taps plus the bias row): 24 x 4 for
    // 32 filters, 6 x 4 for 5.
    uint16_t* packed = pack_weights_half4(&ws, &weight, &bias, wh.data(), bh.data(), true);
    ASSERT_NE(packed, nullptr);
    const int c4 = (n + 3) / 4;
    ASSERT_EQ(weight.image_w, 3 * c4);
    ASSERT_EQ(weight.image_h, 4);
    for (int ky = 0; ky < 3; ++ky) {
      for (int kx = 0; kx < 3; ++kx) {
        for (int ch = 0; ch < c4 * 4; ++ch) {
          const float got = half_to_float_one(packed[(ky * weight.image_w + kx * c4) * 4 + ch]);
          ASSERT_EQ(got, ch < n ? w[(static_cast<size_t>(ky) * 3 + kx) * n + ch] : 0.0f);
        }
      }
    }
    // Row 3 holds the biases in its first n lanes and zeros after them.
    for (int i = 0; i < weight.image_w * 4; ++i) {
      const float got = half_to_float_one(packed[3 * weight.image_w * 4 + i]);
      ASSERT_EQ(got, i < n ? b[i] : 0.0f) << i;
    }
    ws_free(&ws, packed);
  }
  _vtensor_ big(&ws, 32, 1, 3, 3);
  std::vector<uint16_t> zeros(9 * 32, 0);
  // Without a bias the image keeps its fourth row, so it is 24 x 4 again.
  uint16_t* packed = pack_weights_half4(&ws, &big, nullptr, zeros.data(), nullptr, true);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(big.image_w, 24);
  EXPECT_EQ(big.image_h, 4);
  ws_free(&ws, packed);
  // Shapes without a packing fail cleanly.
  LogCapture log;
  // A weight with no filters, or an empty bias with an ordinary convolution, makes
  // pack_weights_half4 return null.
  _vtensor_ empty(&ws, 0, 1, 3, 3);
  EXPECT_EQ(pack_weights_half4(&ws, &empty, nullptr, zeros.data(), nullptr, true), nullptr);
  EXPECT_EQ(pack_weights_half4(&ws, &big, &empty, zeros.data(), nullptr, false), nullptr);
}

TEST(ClHost, DequantisationByTableEqualsDirect) {
  for (int zp : {0, 128, 255}) {
    for (float scale : {0.0078125f, 1.0f, 0.1f, 300.0f}) {
      std::vector<uint8_t> src(257);
      // 97 is odd, so i * 97 + 3 visits every byte value once over the first 256 indexes; index
      // 256 repeats the value of index 0.
      for (int i = 0; i < 257; ++i) src[i] = static_cast<uint8_t>((i * 97 + 3) & 0xFF);
      // rows starts filled with 0xFFFF, so any write past a row's 100 values would show.
      std::vector<uint16_t> direct(256), table(257), rows(257 * 2, 0xFFFF);
      dequantize_u8_to_half(direct.data(), src.data(), zp, 256, scale);
      // The same bytes converted as 256 values and as 257 values must agree with each other, and
      // with (src - zp) * scale rounded to fp16 one value at a time.
      dequantize_u8_to_half(table.data(), src.data(), zp, 257, scale);
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(direct[i], table[i]) << i;
        ASSERT_EQ(direct[i], float_to_half_one(static_cast<float>(src[i] - zp) * scale)) << i;
      }
      // Two rows of 100 values, strides 120 (destination) and 110 (source).
      dequantize_u8_to_half_2d(rows.data(), src.data(), zp, 2, 100, 120, 110, scale);
      for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 120; ++i) {
          const uint16_t want = i < 100 ? float_to_half_one(static_cast<float>(src[r * 110 + i] - zp) * scale)
                                        : uint16_t{0xFFFF};
          ASSERT_EQ(rows[r * 120 + i], want) << r << "," << i;
        }
      }
    }
  }
}

// ---- The fp16 array text and the weight dump ------------------------------------------------

std::string array_text(const std::string& name, const std::vector<uint16_t>& v) {
  // Writes the array to a temporary file and reads back at most 64 KiB of text.
  FILE* f = tmpfile();
  write_cl_half_array(f, name, v.data(), static_cast<int>(v.size()));
  std::string text(1 << 16, '\0');
  rewind(f);
  text.resize(fread(&text[0], 1, text.size(), f));
  fclose(f);
  return text;
}

TEST(ClHost, HalfArrayTextHoldsThirtyTwoValuesALine) {
  // Values print as the decimal bit patterns of the halves after a header line; an empty array
  // still prints its braces.
  EXPECT_EQ(array_text("a", {1, 2, 65535}), "cl_half a[3] = {\n1, 2, 65535};\n");
  EXPECT_EQ(array_text("empty", {}), "cl_half empty[0] = {\n};\n");
  std::vector<uint16_t> v(33);
  for (int i = 0; i < 33; ++i) v[i] = static_cast<uint16_t>(i);
  // With 33 values, 0 to 31 go on the first line, followed by a comma and a line break, then 32
  // and the closing brace.
  std::string want = "cl_half b[33] = {\n0";
  for (int i = 1; i < 32; ++i) want += ", " + std::to_string(i);
  want += ",\n32};\n";
  EXPECT_EQ(array_text("b", v), want);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClHost, WeightDumpWritesPackedWeightsAndValuesOnlyWhenEnabled) {
  const std::string prefix = testing::TempDir() + "cl_dump_test";
  const std::string path = prefix + "_netdata_fp16_merged.dat";
  std::remove(path.c_str());
  _workspace_ ws;
  {
    LogCapture log;
    zest_set_log(ZEST_LOG_WARNING, nullptr);
    // With bDumpWeightBias off, the dump returns false with a warning and writes no file.
    EXPECT_FALSE(ws.DumpFP16WeightBiasToFile(prefix.c_str()));
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    EXPECT_TRUE(log.contains("bDumpWeightBias is null", 5));
    EXPECT_FALSE(std::ifstream(path).good());
  }

  // conv1_weight 2 x 1 x 1 x 1 with conv1_bias, a depthwise weight without
  // bias, a uint8 table, and a tensor without values.
  float w1[] = {1.0f, 2.0f};
  float b1[] = {0.5f, -0.5f};
  float dw[] = {1, 2, 3, 4, 5, 6, 7, 8};  // [N=2][KH=2][KW=2] NCHW
  uint8_t q[] = {0, 10, 20};
  // add sets the shape by hand and appends the tensor to ws.weights; the dump writes entries in
  // that order.
  auto add = [&ws](_vtensor_* t, int n, int c, int h, int w) {
    t->n = n;
    t->c = c;
    t->h = h;
    t->w = w;
    ws.weights.push_back(t);
  };
  // Both conv1 filters fall in one group of four, so each row's bias texel is (0.5, -0.5, -0.5,
  // -0.5), the last index clamped. conv1_bias itself dumps as a single zero.
  add(new _vtensor_(&ws, w1, "conv1_weight"), 2, 1, 1, 1);
  add(new _vtensor_(&ws, b1, "conv1_bias"), 1, 2, 1, 1);
  // Texel (ky, kx) holds filter 0 then filter 1, giving (1, 5), (2, 6), (3, 7) and (4, 8),
  // followed by a zero bias row of two texels.
  add(new _vtensor_(&ws, dw, "dw_depthwise_weight"), 2, 1, 2, 2);
  _vtensor_* table = new _vtensor_(&ws, q, "table");
  // With zero point 10 and scale 0.5, the bytes 0, 10 and 20 dump as -5, 0 and 5.
  table->set_quant(0, 10, 0.5f, 10);
  add(table, 1, 3, 1, 1);
  // A tensor without values is not written to the file; the dump logs a warning naming it.
  add(new _vtensor_(&ws, 1, 1, 1, 1), 1, 1, 1, 1);
  ws.weights.back()->name = "empty";
  // fp16 values bound in NCHW are reordered; fp16 weights come packed and stay.
  uint16_t planes[] = {1, 2, 3, 4, 5, 6};  // 3 channels of 1 x 2
  _vtensor_* f16 = new _vtensor_(&ws, planes, "f16_scale");
  // The planes (1, 2), (3, 4) and (5, 6) reorder to the pixels (1, 3, 5) and (2, 4, 6), and the
  // bit patterns print unchanged.
  f16->layout = LAYOUT_NCHW;
  add(f16, 1, 3, 1, 2);
  uint16_t packed[] = {7, 8, 9};
  add(new _vtensor_(&ws, packed, "f16_weight"), 1, 3, 1, 1);
  // int32 values dequantise with their own zero point and scale: a plane
  // reordered like the others, and a convolution's bias packed in.
  int32_t acc[] = {-3, 10, 17, 12};  // 2 channels of 1 x 2, NCHW
  _vtensor_* acc_t = new _vtensor_(&ws, acc, "acc_i32");
  // (v - 10) * 0.25 turns -3, 10, 17 and 12 into -3.25, 0, 1.75 and 0.5; NCHW then reorders them
  // to the pixels (-3.25, 1.75) and (0, 0.5).
  acc_t->set_quant(0, 0, 0.25f, 10);
  add(acc_t, 1, 2, 1, 2);
  float w2[] = {3.0f};
  int32_t b2[] = {14};
  add(new _vtensor_(&ws, w2, "conv2_weight"), 1, 1, 1, 1);
  _vtensor_* b2_t = new _vtensor_(&ws, b2, "conv2_bias");
  // The int32 bias 14 with zero point 10 and scale 0.5 becomes 2, which is packed into
  // conv2_weight's bias texel as (2, 2, 2, 2); conv2_bias itself dumps as one zero.
  b2_t->set_quant(0, 0, 0.5f, 10);
  add(b2_t, 1, 1, 1, 1);

  ws.bDumpWeightBias = true;
  {
    LogCapture log;
    zest_set_log(ZEST_LOG_INFO, nullptr);
    EXPECT_TRUE(ws.DumpFP16WeightBiasToFile(prefix.c_str()));
    zest_set_log(ZEST_LOG_ERROR, nullptr);
    EXPECT_TRUE(log.contains("DumpWeightBias to " + path + " successfully!", 4));
    EXPECT_TRUE(log.contains("\"empty\"", 5));
  }
  // h gives the decimal fp16 bit pattern of a value, in the form the dump prints it.
  auto h = [](float v) { return std::to_string(float_to_half_one(v)); };
  // conv1: 2 rows of (1 filter texel + 1 bias texel) = 16 halves.
  std::string want = "cl_half conv1_weight[16] = {\n" + h(1) + ", 0, 0, 0, " + h(0.5f) + ", " + h(-0.5f) +
                     ", " + h(-0.5f) + ", " + h(-0.5f) + ", " + h(2) + ", 0, 0, 0, " + h(0.5f) + ", " +
                     h(-0.5f) + ", " + h(-0.5f) + ", " + h(-0.5f) + "};\n" +
                     "cl_half conv1_bias[1] = {\n0};\n";
  // Depthwise: [KH][KW][N] texels in a 2 x 3 image, bias row zero.
  want += "cl_half dw_depthwise_weight[24] = {\n" + h(1) + ", " + h(5) + ", 0, 0, " + h(2) + ", " + h(6) +
          ", 0, 0, " + h(3) + ", " + h(7) + ", 0, 0, " + h(4) + ", " + h(8) +
          ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};\n";
  want += "cl_half table[3] = {\n" + h(-5) + ", " + h(0) + ", " + h(5) + "};\n";
  want += "cl_half f16_scale[6] = {\n1, 3, 5, 2, 4, 6};\n";
  want += "cl_half f16_weight[3] = {\n7, 8, 9};\n";
  want += "cl_half acc_i32[4] = {\n" + h(-3.25f) + ", " + h(1.75f) + ", 0, " + h(0.5f) + "};\n";
  want += "cl_half conv2_weight[8] = {\n" + h(3) + ", 0, 0, 0, " + h(2) + ", " + h(2) + ", " + h(2) + ", " +
          h(2) + "};\n" + "cl_half conv2_bias[1] = {\n0};\n";
  EXPECT_EQ(file_text(path), want);
  std::remove(path.c_str());
}

}  // namespace
