// Selection-mode walks; not available yet.
#include "select_mode.h"

#include "zest_log.h"

int32_t select_run_single(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                          _vtensor_* output, const select_single_call& call) {
  (void)ws, (void)name, (void)table, (void)input, (void)output, (void)call;
  return ERR_CORE_PARAM;
}

int32_t select_run_multi_input(_workspace_* ws, const char* name, int32_t table,
                               std::vector<_vtensor_*>& inputs, _vtensor_* output,
                               const select_multi_input_call& call) {
  (void)ws, (void)name, (void)table, (void)inputs, (void)output, (void)call;
  return ERR_CORE_PARAM;
}

int32_t select_run_multi_io(_workspace_* ws, const char* name, int32_t table,
                            std::vector<_vtensor_*>& inputs, std::vector<_vtensor_*>& outputs,
                            const select_multi_io_call& call) {
  (void)ws, (void)name, (void)table, (void)inputs, (void)outputs, (void)call;
  return ERR_CORE_PARAM;
}

int32_t select_run_split(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                         std::vector<_vtensor_*>& outputs, const select_split_call& call) {
  (void)ws, (void)name, (void)table, (void)input, (void)outputs, (void)call;
  return ERR_CORE_PARAM;
}
