// The multi-task networks' triples over their graph descriptions and the
// embedded model data.
#include "multitask_data.h"
#include "net_runner.h"
#include "networks.h"

// Binds the t2 graph to whichever copy of the model data is passed; the quadruples always come
// from the embedded t2_weight_quant.
int32_t t2_net_bind(_workspace_* ws, const uint8_t* model_data) {
  const net_model model{model_data, t2_weight_quant, nullptr};
  // The graph description is built on the first call to multitask_graph, so the first bind also
  // pays for building it.
  return net_bind(ws, multitask_graph(MULTITASK_T2), model, t2_net_group_tune_info, MULTITASK_TUNE_ENTRIES);
}

// Same as t2_net_bind, with t7's graph, quadruples and tuning table.
int32_t t7_net_bind(_workspace_* ws, const uint8_t* model_data) {
  const net_model model{model_data, t7_weight_quant, nullptr};
  return net_bind(ws, multitask_graph(MULTITASK_T7), model, t7_net_group_tune_info, MULTITASK_TUNE_ENTRIES);
}

// Binds the embedded data; t2_net_bind takes other copies.
int32_t t2_net_init(_workspace_* ws) { return t2_net_bind(ws, t2_model_data); }

int32_t t2_net_run(_workspace_* ws, int32_t reserved) {
  (void)reserved;
  // The run uses the same cached description the bind received.
  return net_run(ws, multitask_graph(MULTITASK_T2), nullptr);
}

void t2_net_uninit() {}

int32_t t7_net_init(_workspace_* ws) { return t7_net_bind(ws, t7_model_data); }

int32_t t7_net_run(_workspace_* ws, int32_t reserved) {
  (void)reserved;
  return net_run(ws, multitask_graph(MULTITASK_T7), nullptr);
}

void t7_net_uninit() {}
