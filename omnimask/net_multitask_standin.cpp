// Stand-ins for the multi-task networks until their graphs and weights are
// built: their binders refuse to load, so that a GPU start falls back to the
// portrait network on the CPU instead of running an empty graph.
#include "networks.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("omnimask/networks");

namespace {

int32_t refuse(const char* name) {
  ZLOG(ZEST_LOG_ERROR, "%s: network not built into this library", name);
  return ERR_CORE_PARAM;
}

}  // namespace

int32_t t2_net_init(_workspace_* ws) {
  (void)ws;
  return refuse(t2_model_name);
}

int32_t t2_net_run(_workspace_* ws, int32_t reserved) {
  (void)ws;
  (void)reserved;
  return 0;
}

void t2_net_uninit() {}

int32_t t7_net_init(_workspace_* ws) {
  (void)ws;
  return refuse(t7_model_name);
}

int32_t t7_net_run(_workspace_* ws, int32_t reserved) {
  (void)ws;
  (void)reserved;
  return 0;
}

void t7_net_uninit() {}
