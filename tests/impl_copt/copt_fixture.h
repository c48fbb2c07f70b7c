// A workspace with the float backend registered the way impl_init leaves it,
// for the float backend's tests.
#pragma once

#include <cstdint>

#include "workspace.h"

class CoptWorkspace {
 public:
  explicit CoptWorkspace(const char* filter = "copt|COPT", int nthread = 4, uint8_t* pool = nullptr,
                         int pool_size = 0) {
    init_status = impl_init(&ws, net_init, net_run, net_uninit, filter, nthread, pool, pool_size, 0);
  }
  ~CoptWorkspace() { impl_uninit(&ws); }
  CoptWorkspace(const CoptWorkspace&) = delete;
  CoptWorkspace& operator=(const CoptWorkspace&) = delete;

  _workspace_ ws;
  int32_t init_status = 0;

 private:
  static int32_t net_init(_workspace_*) { return 0; }
  static int32_t net_run(_workspace_*, int32_t) { return 0; }
  static void net_uninit() {}
};
