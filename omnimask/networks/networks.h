// The library's three compiled-in networks, each a triple of functions that
// the API hands to impl_init: a weight binder, a graph runner and an empty
// release function.
#pragma once

#include <cstdint>

#include "workspace.h"

// Model names; the GPU networks' name also prefixes their optional weight dump.
constexpr char portrait_model_name[] = "pj_2018_portrait_mobilenetv2_035_v4_128_finetune";
constexpr char t2_model_name[] = "pj_tf_multask_sync_mobilenet_v2_100_256_t2_nobn";
constexpr char t7_model_name[] = "pj_tf_multask_sync_mobilenet_v2_100_256_t7_nobn";

// Portrait network: 1x3x128x128 RGB in, 1x2x128x128 uint8 scores out (channel
// 1 is foreground); needs "COPT" and "QOPT" registered.
int32_t portrait_net_init(_workspace_* ws);
int32_t portrait_net_run(_workspace_* ws, int32_t reserved);
void portrait_net_uninit();

// Multi-task networks (GPU only).
int32_t t2_net_init(_workspace_* ws);
int32_t t2_net_run(_workspace_* ws, int32_t reserved);
void t2_net_uninit();

int32_t t7_net_init(_workspace_* ws);
int32_t t7_net_run(_workspace_* ws, int32_t reserved);
void t7_net_uninit();
