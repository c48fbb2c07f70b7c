// An engine workspace over the named backends and no network, for timing
// operators through their entries as a network calls them.
#pragma once

#include <cstdint>

#include "workspace.h"

namespace bench {

struct engine_ws {
  _workspace_ ws;
  engine_ws(const char* filter, int threads) {
    impl_init(&ws, no_net_init, no_net_run, no_net_uninit, filter, threads, nullptr, 0, 0);
  }
  ~engine_ws() { impl_uninit(&ws); }
  engine_ws(const engine_ws&) = delete;
  engine_ws& operator=(const engine_ws&) = delete;

 private:
  static int32_t no_net_init(_workspace_*) { return 0; }
  static int32_t no_net_run(_workspace_*, int32_t) { return 0; }
  static void no_net_uninit() {}
};

}  // namespace bench
