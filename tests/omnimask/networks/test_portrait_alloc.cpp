// A portrait frame allocates nothing with operator new after the set-up
// pass: neither the runner nor, with the real backends, any layer. This
// program counts every operator new (alloc_count.h) to check it.
#include <gtest/gtest.h>

#include "alloc_count.h"
#include "portrait_fixture.h"

namespace {

// Stand-ins that only give their output storage, as an implementation does.
int give(_vtensor_* out) { return out->u8_data(LAYOUT_NHWC, true) ? 0 : -1; }
int stub_data(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, float) { return give(out); }
int stub_conv(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, _vtensor_*,
              const opp_conv*) {
  return give(out);
}
int stub_unary(const char*, _workspace_*, _vtensor_*, _vtensor_* out) { return give(out); }
int stub_reluma(const char*, _workspace_*, _vtensor_*, _vtensor_* out, float) { return give(out); }
int stub_esum(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_* out) { return give(out); }
int stub_pool(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, const opp_pooling*) {
  return give(out);
}
int stub_interp(const char*, _workspace_*, _vtensor_*, _vtensor_* out, const opp_interp*) {
  return give(out);
}

void register_stubs(_workspace_* ws) {
  for (int32_t id : {PORTRAIT_FLOAT_IMPL, PORTRAIT_QUANT_IMPL}) {
    zest_register<OP_DATA>(ws, id, stub_data);
    zest_register<OP_CONV>(ws, id, stub_conv);
    zest_register<OP_RELU>(ws, id, stub_unary);
    zest_register<OP_RELUMA>(ws, id, stub_reluma);
    zest_register<OP_ESUM>(ws, id, stub_esum);
    zest_register<OP_MAXPOOLING>(ws, id, stub_pool);
    zest_register<OP_INTERP>(ws, id, stub_interp);
  }
}

long allocations_per_frames(portrait_handle& h, const std::vector<uint8_t>& rgb, int frames) {
  h.run(rgb);  // the first frame on this thread may set up per-thread state
  const long before = testsupport::allocation_count();
  for (int i = 0; i < frames; ++i) impl_run(&h.ws);
  return testsupport::allocation_count() - before;
}

TEST(PortraitAllocation, RunnerAllocatesNothingPerFrame) {
  for (zest_backend& b : zest_backends().backends) {
    if (b.id == PORTRAIT_QUANT_IMPL) b.registration = register_stubs;
  }
  {
    portrait_handle h;
    h.open(4);
    ASSERT_TRUE(h.ready);
    EXPECT_EQ(allocations_per_frames(h, portrait_frame(2, 5), 3), 0);
  }
  zest_backends() = zest_default_backends();
}

TEST(PortraitAllocation, BackendsAllocateNothingPerFrame) {
  portrait_handle h;
  h.open(4);
  if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
  EXPECT_EQ(allocations_per_frames(h, portrait_frame(2, 5), 3), 0);
  EXPECT_EQ(h.ws.status, 0);
}

}  // namespace
