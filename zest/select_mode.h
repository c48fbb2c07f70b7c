// Selection mode: with select_mode == 1 a front end runs every entry of its
// operator's table (ascending id) on clones of the tensors it writes, times
// each, and copies the result of the last entry that succeeded into the real
// outputs. One walk per group of front ends; each returns 0, leaving the last
// failure in status when no entry succeeded, or returns an engine error code
// when the walk itself cannot be done (no table, no memory).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "workspace.h"

struct _vtensor_;

// Invokes table entry `fn` (the operator's OPS_*_FUNC stored as OPS_ANY_FUNC)
// with the given tensors in place of the front end's own and every other
// argument as the front end received it; returns the entry's result.
typedef std::function<int32_t(OPS_ANY_FUNC fn, _vtensor_* input, _vtensor_* output)>
    select_single_call;
typedef std::function<int32_t(OPS_ANY_FUNC fn, std::vector<_vtensor_*>& inputs,
                              _vtensor_* output)>
    select_multi_input_call;
typedef std::function<int32_t(OPS_ANY_FUNC fn, std::vector<_vtensor_*>& inputs,
                              std::vector<_vtensor_*>& outputs)>
    select_multi_io_call;
typedef std::function<int32_t(OPS_ANY_FUNC fn, _vtensor_* input,
                              std::vector<_vtensor_*>& outputs)>
    select_split_call;

// The 24 front ends with one input and one output tensor. The GPU entry
// (a backend that runs on the real tensors) is not run on clones: it performs the normal dispatch on the real
// tensors through ops_dispatch_single.
int32_t select_run_single(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                          _vtensor_* output, const select_single_call& call);
// ops_esum, ops_emul, ops_mul, ops_concat.
int32_t select_run_multi_input(_workspace_* ws, const char* name, int32_t table,
                               std::vector<_vtensor_*>& inputs, _vtensor_* output,
                               const select_multi_input_call& call);
// ops_rcnn_proposal, ops_mask_postprocessor.
int32_t select_run_multi_io(_workspace_* ws, const char* name, int32_t table,
                            std::vector<_vtensor_*>& inputs, std::vector<_vtensor_*>& outputs,
                            const select_multi_io_call& call);
// ops_tensorflow_split.
int32_t select_run_split(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                         std::vector<_vtensor_*>& outputs, const select_split_call& call);

// Normal dispatch of a single-tensor front end on the given tensors (the
// front end's own code): chooses the id (ops_spec_of), calls its entry through
// `call`, stores the result in status and, on success, records cost and, with
// profile_on set and use_gpu clear, the output's checksum under that id.
// Returns the entry's result (ERR_CORE_PARAM when the id has no entry).
int32_t ops_dispatch_single(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                            _vtensor_* output, const select_single_call& call);
