// The per-layer path of the front end must not allocate: a portrait network
// makes hundreds of these calls per frame. This program counts every
// operator new (alloc_count.h) to check it.
#include <gtest/gtest.h>

#include <string>

#include "alloc_count.h"
#include "ops.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

int noop(const char*, _workspace_*, _vtensor_*, _vtensor_*) { return 0; }

TEST(OpsAllocation, RepeatedLayerCallsAllocateNothing) {
  _workspace_ ws;
  zest_register<OP_RELU>(&ws, 28, noop);
  ws.default_impl = 28;
  // Names well past any short-string buffer, one with its own implementation id.
  const std::string pinned = "backbone/stage3/block2/expand_conv/relu6_pinned";
  const std::string by_default = "backbone/stage3/block2/project_conv/relu6_default";
  ws.layer_impl[pinned] = 28;
  _vtensor_ in(&ws), out(&ws);

  // The first call of a layer creates its profile entry.
  ASSERT_EQ(ops_relu(pinned.c_str(), &ws, &in, &out), 0);
  ASSERT_EQ(ops_relu(by_default.c_str(), &ws, &in, &out), 0);

  const long before = testsupport::allocation_count();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ops_relu(pinned.c_str(), &ws, &in, &out), 0);
    ASSERT_EQ(ops_relu(by_default.c_str(), &ws, &in, &out), 0);
  }
  EXPECT_EQ(testsupport::allocation_count() - before, 0);
}

}  // namespace
