// The portrait network's triple.
#include "networks.h"

int32_t portrait_net_init(_workspace_* ws) {
  (void)ws;
  return 0;
}

int32_t portrait_net_run(_workspace_* ws, int32_t reserved) {
  (void)ws;
  (void)reserved;
  return 0;
}

void portrait_net_uninit() {}
