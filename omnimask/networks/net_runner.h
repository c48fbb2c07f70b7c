// The shared graph runner and weight binder of the compiled-in networks.
#pragma once

#include <cstdint>

#include "net_graph.h"
#include "workspace.h"

// Runs every layer of `g` on ws in order: output dims, pending quadruple
// (when `layer_quant` holds one per layer), the front end, the quadruple made
// current, the blobs the layer read last released. With `layer_quant` the
// input's current quadruple is (0, 255, 1, 0) each run. Front-end results are
// not examined: a failure stays in the workspace's sticky status. Returns 0.
int32_t net_run(_workspace_* ws, const net_graph& g, const net_quant* layer_quant);

struct net_model {
  const uint8_t* data;            // the weight arrays, g.data_bytes long
  const net_quant* weight_quant;  // one quadruple per weight entry, or NULL
  const char* selection_text;     // layer assignment, or NULL
};

// Loads the assignment, binds every weight array in place, sizes the tensor
// vectors, runs the engine's set-up step and drops what it left in the
// inputs and outputs. 0, or the negative status of a failed set-up step or
// tensor allocation.
int32_t net_bind(_workspace_* ws, const net_graph& g, const net_model& model, oclGroupTuneInfo* table,
                 int32_t table_count);

// Debug aid: writes the tensor's values as count() host floats to the file
// (mode "wb"). 0, or -1 when the tensor, its values or the file are not to be had.
int32_t dump_tensor(const char* file_name, _vtensor_* t);
