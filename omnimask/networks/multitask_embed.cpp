// Embeds the generated multi-task model data. The build passes
// MULTITASK_DATA_DIR.
#include "multitask_data.h"
#include "net_embed.h"

#ifndef MULTITASK_DATA_DIR
#error "MULTITASK_DATA_DIR must name the folder of the generated multi-task data"
#endif

NET_EMBED(t2_model_data, MULTITASK_DATA_DIR "/t2_model_data.bin", "");
NET_EMBED(t2_weight_quant, MULTITASK_DATA_DIR "/t2_weight_quant.bin", "");
NET_EMBED(t7_model_data, MULTITASK_DATA_DIR "/t7_model_data.bin", "");
NET_EMBED(t7_weight_quant, MULTITASK_DATA_DIR "/t7_weight_quant.bin", "");
