// Diagnostic reports of a selection run: per-layer costs and checksums per
// implementation, parameter and multiply-accumulate counts, and the total of
// each layer's fastest cost. Every line goes to the engine log at DEBUG.
#pragma once

#include <cstdint>
#include <set>

struct _workspace_;

// Only while select_mode is 1: the checksum and cost tables (CPU runs with
// profile_on), then the parameter and multiply-accumulate tables.
void print_profile(_workspace_* ws);
// type 0: checksums, type 1: costs; one column per id of `ids`.
void print_profile_X(_workspace_* ws, std::set<int32_t>& ids, int type);
// type 0: layer_params, otherwise layer_macs; rows and total show twice the
// stored counts.
void print_profile_Y(_workspace_* ws, int type);
// "MinCost: %f": sum over layers of the lowest cost below 1000 ms (a layer
// without one adds 1000).
void print_min_cost(_workspace_* ws);
