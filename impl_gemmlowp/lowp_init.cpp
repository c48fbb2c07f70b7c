// GEMM thread groups: one gemmlowp context per group 0..3, created by the
// first registration of a workspace and destroyed by lowp_uninit.
#include <algorithm>
#include <new>
#include <string>

#include "lowp_context.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_init");

namespace {

// Group 0 takes the workspace's thread count, the others half of it.
int group_threads(const _workspace_* ws, int group) {
  const int all = std::max(1, ws->nthread);
  return group == 0 ? all : std::max(1, all / 2);
}

}  // namespace

void lowp_set_thread(_workspace_* ws) {
  if (!ws || !ws->runtime) return;
  for (int g = 0; g < LOWP_GROUP_COUNT; ++g) {
    if (ws->runtime->gemm_contexts.count(g)) continue;
    const int threads = group_threads(ws, g);
    gemmlowp::GemmContext* ctx = lowp_new_context(threads);
    // Kept on line 30: the line number is part of this message as logs are read.
    ZLOG(ZEST_LOG_INFO, "set group %d GEMMLOWP thread num = %d", g, threads);
    if (!ctx) {
      ZLOG(ZEST_LOG_ERROR, "no memory for the context of group %d", g);
      continue;
    }
    ws->runtime->gemm_contexts[g] = ctx;
  }
}

void lowp_uninit(_workspace_* ws) {
  if (!ws || !ws->runtime) return;
  for (auto& entry : ws->runtime->gemm_contexts) {
    delete static_cast<gemmlowp::GemmContext*>(entry.second);
    entry.second = nullptr;
  }
  ws->runtime->gemm_contexts.clear();
}

gemmlowp::GemmContext* lowp_new_context(int threads) {
  auto* ctx = new (std::nothrow) gemmlowp::GemmContext();
  if (!ctx) return nullptr;
  ctx->set_l1_bytes_to_use(LOWP_L1_BYTES);
  ctx->set_l2_bytes_to_use(LOWP_L2_BYTES);
  ctx->set_l2_rhs_factor(LOWP_L2_RHS_FACTOR);
  ctx->set_max_num_threads(std::max(1, threads));
  return ctx;
}

gemmlowp::GemmContext* lowp_group_context(_workspace_* ws, const char* name, bool insert) {
  int32_t group = 0;
  const char* layer = name ? name : "";
  auto it = ws->layer_group.find(layer);
  if (it != ws->layer_group.end()) {
    group = it->second;
  } else if (insert) {
    ws->layer_group.emplace(std::string(layer), 0);
  }
  gemmlowp::GemmContext* ctx = nullptr;
  if (ws->runtime) {
    auto c = ws->runtime->gemm_contexts.find(group);
    if (c != ws->runtime->gemm_contexts.end()) ctx = static_cast<gemmlowp::GemmContext*>(c->second);
  }
  if (!ctx) ZLOG(ZEST_LOG_ERROR, "%s: group %d has no GEMMLOWP context", layer, group);
  return ctx;
}
