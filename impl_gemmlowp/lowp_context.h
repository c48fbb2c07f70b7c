// The gemmlowp contexts of the four GEMM thread groups and how a layer finds
// the one it runs on.
#pragma once

#include <cstdint>

#include "gemmlowp_config.h"

struct _workspace_;

constexpr int32_t LOWP_GROUP_COUNT = 4;

// Cache parameters every context of this backend is given, so that blocking
// (and speed) does not depend on the host's defaults.
constexpr int LOWP_L1_BYTES = 16384;
constexpr int LOWP_L2_BYTES = 393216;
constexpr float LOWP_L2_RHS_FACTOR = 0.75f;

// A context with this backend's cache parameters and thread count, or NULL
// when it cannot be allocated.
gemmlowp::GemmContext* lowp_new_context(int threads);

// The context of the layer's group (layer_group[name], 0 when absent; with
// `insert` an absent name is added with group 0). NULL after an ERROR line
// when the group has no context (an id outside 0..3, or none created).
gemmlowp::GemmContext* lowp_group_context(_workspace_* ws, const char* name, bool insert);
