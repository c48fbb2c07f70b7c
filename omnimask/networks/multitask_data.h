// The multi-task networks' model data, generated at build time (or taken
// from trained arrays) and embedded read-only, and their GPU work-group
// tuning tables.
#pragma once

#include <cstdint>

#include "multitask_graph.h"
#include "net_graph.h"
#include "ocl_mgr.h"

struct _workspace_;

#define MULTITASK_EMBEDDED extern "C" __attribute__((visibility("hidden"))) const

// The arrays at the offsets of the graph descriptions (data_bytes long) and
// one quadruple per weight entry.
MULTITASK_EMBEDDED uint8_t t2_model_data[];
MULTITASK_EMBEDDED uint8_t t7_model_data[];
MULTITASK_EMBEDDED net_quant t2_weight_quant[T2_WEIGHTS];
MULTITASK_EMBEDDED net_quant t7_weight_quant[T7_WEIGHTS];

// Four entries each (GPU models "Adreno630" and "Adreno615" and two spare);
// shipped empty, so every kernel keeps its default local size.
constexpr int32_t MULTITASK_TUNE_ENTRIES = 4;
extern oclGroupTuneInfo t2_net_group_tune_info[MULTITASK_TUNE_ENTRIES];
extern oclGroupTuneInfo t7_net_group_tune_info[MULTITASK_TUNE_ENTRIES];

// The binders over other copies of the model data (tests bind altered copies).
int32_t t2_net_bind(_workspace_* ws, const uint8_t* model_data);
int32_t t7_net_bind(_workspace_* ws, const uint8_t* model_data);
