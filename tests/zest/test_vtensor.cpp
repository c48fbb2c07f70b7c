// The tensor record: states after construction, binding, reset and release;
// ownership of host buffers and device objects; shape arithmetic; copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "fake_ocl.h"
#include "log_capture.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_memp.h"

namespace {

using testsupport::FakeOcl;
using testsupport::LogCapture;

// Tests the _vtensor_ record by constructing, binding, resetting, releasing, copying and moving
// tensors and checking their fields, with FakeOcl counting device buffers and images and
// LogCapture matching log lines. Each StateCase starts from an owner-only tensor, applies make,
// and lists the expected kind, layout and the four external flags. In these rows layout 1 is what
// the _nchw binders and the float, uint8 and int32 array constructors give, and 2 what bind_u8,
// bind_f32 and the uint16 constructor give. Workspace allocations, malloc'd aux_f32 and device
// objects count as owned, while bound arrays stay external.
struct StateCase {
  const char* what;
  std::function<void(_vtensor_&)> make;
  int32_t kind, layout;
  int ext_f32, ext_u8, ext_i32, ext_f16;
};

TEST(VTensorRecord, StatesOfConstructionBindingResetAndRelease) {
  _workspace_ ws;
  // The arrays are static so the captureless lambdas of the bind rows can use them; only the
  // constructor rows capture, and only for ws.
  static float f[4];
  static uint8_t u[4];
  static int32_t i[4];
  static uint16_t hf[4];
  const StateCase cases[] = {
      {"owner only", [](_vtensor_&) {}, 0, 0, 0, 0, 0, 0},
      {"float binding", [&](_vtensor_& t) { t = _vtensor_(&ws, f, "w"); }, KIND_HOST_F32, 1, 1, 0,
       0, 0},
      {"uint8 binding", [&](_vtensor_& t) { t = _vtensor_(&ws, u, "w"); }, KIND_HOST_U8, 1, 0, 1, 0,
       0},
      {"int32 binding", [&](_vtensor_& t) { t = _vtensor_(&ws, i, "w"); }, KIND_HOST_I32, 1, 0, 0,
       1, 0},
      {"half binding", [&](_vtensor_& t) { t = _vtensor_(&ws, hf, "w"); }, KIND_HOST_F16, 2, 0, 0,
       0, 1},
      {"bind_u8", [](_vtensor_& t) { t.bind_u8(u, 1, 1, 2, 2); }, KIND_HOST_U8, 2, 0, 1, 0, 0},
      {"bind_u8_nchw", [](_vtensor_& t) { t.bind_u8_nchw(u, 1, 1, 2, 2); }, KIND_HOST_U8, 1, 0, 1,
       0, 0},
      {"bind_f32", [](_vtensor_& t) { t.bind_f32(f, 1, 1, 2, 2); }, KIND_HOST_F32, 2, 1, 0, 0, 0},
      {"bind_f32_nchw", [](_vtensor_& t) { t.bind_f32_nchw(f, 1, 1, 2, 2); }, KIND_HOST_F32, 1, 1,
       0, 0, 0},
      // release keeps bound data attached: pointer and flag stay.
      {"bind_u8 then release",
       [](_vtensor_& t) {
         t.bind_u8(u, 1, 1, 2, 2);
         t.release();
       },
       0, 0, 0, 1, 0, 0},
      {"float binding then reset",
       [&](_vtensor_& t) {
         t = _vtensor_(&ws, f, "w");
         // reset, unlike release, also clears the external flags along with kind and layout, so
         // every expected field of this row is 0.
         t.reset();
       },
       0, 0, 0, 0, 0, 0},
  };
  for (const StateCase& sc : cases) {
    SCOPED_TRACE(sc.what);
    // Each row starts from a fresh owner-only tensor, so no row sees what an earlier one left, and
    // the owner check holds for the assignment rows too.
    _vtensor_ t(&ws);
    sc.make(t);
    EXPECT_EQ(t.kind, sc.kind);
    EXPECT_EQ(t.layout, sc.layout);
    EXPECT_EQ(t.f32_external, sc.ext_f32);
    EXPECT_EQ(t.u8_external, sc.ext_u8);
    EXPECT_EQ(t.i32_external, sc.ext_i32);
    EXPECT_EQ(t.f16_external, sc.ext_f16);
    // -1 and 0 are the values every row ends with, whether from construction or from reset.
    EXPECT_EQ(t.fuse_state, -1);
    EXPECT_EQ(t.act_max, 0.0f);
    EXPECT_EQ(t.owner, &ws);
  }
}

TEST(VTensorRecord, ResetKeepsNameAndOwnerAndFreesOwnedStorage) {
  _workspace_ ws;
  static float f[2] = {1, 2};
  _vtensor_ t(&ws, f, "bias");
  // The shape 1x1x1x2 matches the two bound floats.
  t.n = t.c = t.h = 1;
  t.w = 2;
  t.set_quant(1, 2, 3, 4);
  t.fuse_state = 2;
  t.act_fused = 1;
  t.aux_f32 = static_cast<float*>(std::malloc(16));  // owned: must not leak
  // reset clears shape, data pointers, quantisation and fusion fields and frees aux_f32, yet keeps
  // name and owner; count() of 0 shows the shape went too.
  t.reset();
  EXPECT_EQ(t.name, "bias");
  EXPECT_EQ(t.owner, &ws);
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.host_f32, nullptr);
  EXPECT_EQ(t.aux_f32, nullptr);
  EXPECT_EQ(t.scale, 0.0f);
  EXPECT_EQ(t.fuse_state, -1);
  EXPECT_EQ(t.act_fused, 0);
}

TEST(VTensorRecord, ReleaseFreesOwnedStorageOnlyAndKeepsTheRest) {
  _workspace_ ws;
  FakeOcl ocl;
  uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Heap allocation lets delete mark exactly where destruction frees what release leaves behind,
  // the cl_f32 buffer.
  auto* t = new _vtensor_(&ws);
  // The frame is bound as 1x2x2x2, so count() is 8 and stays 8 after release.
  t->bind_u8(frame, 1, 2, 2, 2);
  // Owned storages of every kind, plus device objects.
  t->host_f32 = static_cast<float*>(ws_malloc_round32(&ws, 32));
  t->host_i32 = static_cast<int32_t*>(ws_malloc_round32(&ws, 32));
  t->host_f16 = static_cast<uint16_t*>(ws_malloc_round32(&ws, 16));
  t->host_q8 = static_cast<uint8_t*>(ws_malloc_round32(&ws, 8));
  t->aux_f32 = static_cast<float*>(std::malloc(32));
  t->cl_f32 = ocl.make_buffer(nullptr, 32);
  t->cl_image = ocl.make_image(nullptr, 2, 2);
  // A recorded image size is what lets release hand the image back to the pool; the unsized image
  // of the next test is released instead.
  t->image_w = 2;
  t->image_h = 2;
  t->set_quant(0, 255, 1, 3);
  t->set_next_quant(0, 6, 0.5f, 7);
  t->fuse_state = 2;
  t->act_fused = 1;
  t->act_max = 6;

  t->release();
  EXPECT_EQ(t->kind, 0);
  EXPECT_EQ(t->layout, 0);
  EXPECT_EQ(t->host_u8, frame);  // bound data stay attached
  EXPECT_EQ(t->u8_external, 1);
  EXPECT_EQ(t->host_f32, nullptr);
  EXPECT_EQ(t->host_i32, nullptr);
  EXPECT_EQ(t->host_f16, nullptr);
  EXPECT_EQ(t->host_q8, nullptr);
  EXPECT_EQ(t->aux_f32, nullptr);
  EXPECT_EQ(t->count(), 8);
  EXPECT_EQ(t->zero_point, 3);
  EXPECT_EQ(t->next_zero_point, 7);
  EXPECT_EQ(t->fuse_state, 2);
  EXPECT_EQ(t->act_fused, 1);
  EXPECT_EQ(t->act_max, 6.0f);
  // The image went back to the pool once; the buffer stays until destruction.
  EXPECT_EQ(ocl.recycles, 1);
  EXPECT_EQ(ocl.pooled(t->cl_image), 1u);
  EXPECT_EQ(t->image_recycled, 1);
  EXPECT_TRUE(ocl.live(t->cl_f32));
  // A second release does not recycle again: image_recycled, set by the first, keeps recycles at
  // 1.
  t->release();
  EXPECT_EQ(ocl.recycles, 1);

  // The buffer handle is read before delete, since the tensor is gone afterwards.
  cl_mem buf = t->cl_f32;
  delete t;
  // Destruction neither frees nor overwrites the bound frame; each byte still holds k + 1.
  for (uint8_t k = 0; k < 8; ++k) EXPECT_EQ(frame[k], k + 1);
  EXPECT_FALSE(ocl.live(buf));
  EXPECT_EQ(ocl.recycles, 1);
  EXPECT_EQ(ocl.bad_releases, 0);
}

TEST(VTensorRecord, SharedWorkingCopyIsFreedOnceAndUnsizedImageIsReleased) {
  _workspace_ ws;
  FakeOcl ocl;
  {
    _vtensor_ t(&ws, 1, 1, 1, 8);
    t.host_q8 = static_cast<uint8_t*>(ws_malloc_round32(&ws, 8));
    // host_u8 aliases host_q8, so release must free this one allocation once and null both
    // pointers.
    t.host_u8 = t.host_q8;
    // An image whose size nobody recorded cannot be pooled: it is released.
    t.cl_image = ocl.make_image(nullptr, 1, 1);
    t.release();
    EXPECT_EQ(t.host_u8, nullptr);
    EXPECT_EQ(t.host_q8, nullptr);
    EXPECT_EQ(t.cl_image, nullptr);
    EXPECT_EQ(ocl.releases, 1);
    EXPECT_EQ(ocl.recycles, 0);
  }
  EXPECT_EQ(ocl.live_count(), 0u);
}

TEST(VTensorRecord, BindingFreesTheOwnedBufferItReplaces) {
  _workspace_ ws;
  // A small pool makes a leak visible: the second allocation would not fit.
  ws.memp = new zest_memp(nullptr, 32 * 6);
  void* first = ws_malloc_round32(&ws, 64);
  ASSERT_NE(first, nullptr);
  // With 32 * 6 = 192 bytes the pool fits one 64-byte allocation but not two, so a later failure
  // can only come from a buffer that was not given back.
  ASSERT_EQ(ws_malloc_round32(&ws, 64), nullptr) << "the pool must hold one buffer only";
  ws_free(&ws, first);
  uint8_t frame_a[64] = {}, frame_b[64] = {};
  {
    _vtensor_ t(&ws);
    for (int round = 0; round < 5; ++round) {
      // Alternating frames makes each bind a new binding; rounds 1 to 4 find the host_q8 of the
      // previous round, and their allocation succeeds only if bind_u8 freed it.
      t.bind_u8(round % 2 ? frame_a : frame_b, 1, 4, 4, 4);
      t.host_q8 = static_cast<uint8_t*>(ws_malloc_round32(&ws, 64));
      ASSERT_NE(t.host_q8, nullptr) << "round " << round;
      EXPECT_EQ(t.u8_external, 1);
    }
  }
}

TEST(VTensorRecord, QuantisationSetters) {
  _workspace_ ws;
  _vtensor_ a(&ws), b(&ws);
  a.set_quant(0, 255, 1, 0);
  a.apply_next_quant();  // pending set is all zero
  EXPECT_EQ(a.min, 0.0f);
  EXPECT_EQ(a.max, 0.0f);
  EXPECT_EQ(a.scale, 0.0f);
  EXPECT_EQ(a.zero_point, 0);
  a.set_quant(-1, 2, 0.25f, 9);
  // copy_quant_to_next copies a's current values into b's pending set; b's current values stay 0
  // until apply_next_quant moves them over.
  b.copy_quant_to_next(&a);
  EXPECT_EQ(b.scale, 0.0f);
  b.apply_next_quant();
  EXPECT_EQ(b.min, -1.0f);
  EXPECT_EQ(b.max, 2.0f);
  EXPECT_EQ(b.scale, 0.25f);
  EXPECT_EQ(b.zero_point, 9);
}

TEST(VTensorRecord, OffsetsMatchNaiveLayoutFormulas) {
  // Seed 7 makes the 200 random shapes, each dimension 1 to 9, the same on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dim(1, 9);
  for (int round = 0; round < 200; ++round) {
    // A null owner is enough here, since only shape arithmetic is used.
    _vtensor_ t(nullptr, dim(rng), dim(rng), dim(rng), dim(rng));
    ASSERT_EQ(t.count(), t.n * t.c * t.h * t.w);
    ASSERT_EQ(t.plane(), t.h * t.w);
    const int i = std::uniform_int_distribution<int>(0, t.n - 1)(rng);
    const int j = std::uniform_int_distribution<int>(0, t.c - 1)(rng);
    const int k = std::uniform_int_distribution<int>(0, t.h - 1)(rng);
    const int l = std::uniform_int_distribution<int>(0, t.w - 1)(rng);
    // NCHW: element (i, j, k, l) and the starts of its batch, channel, row.
    const int nchw = ((i * t.c + j) * t.h + k) * t.w + l;
    // For c = 2, h = 3, w = 4 and (i, j, k, l) = (1, 0, 2, 3), NCHW gives ((1*2 + 0)*3 + 2)*4 + 3
    // = 35 and NHWC ((1*3 + 2)*4 + 3)*2 + 0 = 46; leaving trailing indices out treats them as 0.
    EXPECT_EQ(t.offset_nchw(i, j, k, l), nchw);
    EXPECT_EQ(t.offset_nchw(i, j, k), nchw - l);
    EXPECT_EQ(t.offset_nchw(i, j), nchw - l - k * t.w);
    EXPECT_EQ(t.offset_nchw(i), i * t.c * t.h * t.w);
    const int nhwc = ((i * t.h + k) * t.w + l) * t.c + j;
    EXPECT_EQ(t.offset_nhwc(i, k, l, j), nhwc);
    EXPECT_EQ(t.offset_nhwc(i, k, l), nhwc - j);
    EXPECT_EQ(t.offset_nhwc(i, k), nhwc - j - l * t.c);
    // A batch starts at i * c * h * w in both layouts, so the two one-index forms agree.
    EXPECT_EQ(t.offset_nhwc(i), t.offset_nchw(i));
  }
  // Any zero dimension makes count() 0.
  _vtensor_ empty(nullptr, 3, 0, 4, 5);
  EXPECT_EQ(empty.count(), 0);
}

TEST(VTensorRecord, CopiesNeverShareStorage) {
  _workspace_ ws;
  FakeOcl ocl;
  LogCapture log;
  _vtensor_ src(&ws, 1, 2, 2, 2);
  src.name = "conv";
  src.set_quant(0, 1, 0.5f, 3);
  src.fuse_state = 2;
  // f32_data(1, true) gives src owned float storage, and the move check below shows it also sets
  // kind to KIND_HOST_F32.
  ASSERT_NE(src.f32_data(1, true), nullptr);
  src.cl_f16 = ocl.make_buffer(nullptr, 16);

  // The copy takes name, owner, shape, quantisation and fusion state but no storage: kind, layout,
  // host and device pointers start empty, and a line at priority 6, ANDROID_LOG_ERROR, reports the
  // dropped storage.
  _vtensor_ copy(src);
  EXPECT_EQ(copy.name, "conv");
  EXPECT_EQ(copy.owner, &ws);
  EXPECT_EQ(copy.count(), 8);
  EXPECT_EQ(copy.zero_point, 3);
  EXPECT_EQ(copy.fuse_state, 2);
  EXPECT_EQ(copy.kind, 0);
  EXPECT_EQ(copy.layout, 0);
  EXPECT_EQ(copy.host_f32, nullptr);
  EXPECT_EQ(copy.cl_f16, nullptr);
  EXPECT_TRUE(log.contains("copied with its storage", 6));

  // Assignment gives back what the target owned before.
  _vtensor_ target(&ws, 1, 1, 1, 4);
  ASSERT_NE(target.u8_data(1, true), nullptr);
  target.cl_u8 = ocl.make_buffer(nullptr, 4);
  // The handle is saved first because the assignment overwrites target.cl_u8.
  cl_mem old_u8 = target.cl_u8;
  target = src;
  EXPECT_EQ(target.host_u8, nullptr);
  EXPECT_FALSE(ocl.live(old_u8));

  // A move hands everything over.
  float* data = src.host_f32;
  cl_mem f16 = src.cl_f16;
  _vtensor_ moved(std::move(src));
  EXPECT_EQ(moved.host_f32, data);
  EXPECT_EQ(moved.cl_f16, f16);
  EXPECT_EQ(moved.kind, KIND_HOST_F32);
  // The moved-from tensor keeps no pointer, so its destructor frees nothing that moved now owns.
  EXPECT_EQ(src.host_f32, nullptr);
  EXPECT_EQ(src.cl_f16, nullptr);
  EXPECT_EQ(src.kind, 0);
}

TEST(VTensorRecord, GrowingVectorOfTensorsWithStorageNeverDoubleFrees) {
  _workspace_ ws;
  FakeOcl ocl;
  {
    std::vector<_vtensor_> blobs;
    for (int i = 0; i < 40; ++i) {
      // push_back reallocates as the vector grows; since the copy constructor drops storage, the
      // checks below pass only if relocation moves, which std::vector does through
      // std::move_if_noexcept only when the move constructor is noexcept.
      blobs.push_back(_vtensor_(&ws, 1, 3, 4, 4));
      ASSERT_NE(blobs.back().f32_data(2, true), nullptr);
      blobs.back().cl_f32 = ocl.make_buffer(nullptr, 16);
    }
    for (const _vtensor_& t : blobs) {
      EXPECT_NE(t.host_f32, nullptr);
      EXPECT_TRUE(ocl.live(t.cl_f32));
    }
    // Copies of owner-only tensors (how the networks fill the vectors) still work.
    std::vector<_vtensor_> fresh(5, _vtensor_(&ws));
    fresh.resize(50, _vtensor_(&ws));
    EXPECT_EQ(fresh[49].owner, &ws);
  }
  // Destroying the vector released all 40 buffers, each exactly once: none alive and no bad
  // release counted.
  EXPECT_EQ(ocl.live_count(), 0u);
  EXPECT_EQ(ocl.bad_releases, 0);
}

TEST(VTensorRecord, UnsupportedTensorFormIsAnErrorNotAnAbort) {
  LogCapture log;
  _vtensor_ t(nullptr);
  // On a tensor with no storage, acl_cl_tensor returns nullptr and logs at priority 6 instead of
  // aborting, leaving layout set to 1.
  EXPECT_EQ(t.acl_cl_tensor(), nullptr);
  EXPECT_EQ(t.layout, 1);
  EXPECT_TRUE(log.contains("branch run error", 6));
}

}  // namespace
