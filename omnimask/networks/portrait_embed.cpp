// Embeds one generated portrait data set. The build passes PORTRAIT_DATA_DIR.
#include "net_embed.h"
#include "portrait_data.h"

#ifndef PORTRAIT_DATA_DIR
#error "PORTRAIT_DATA_DIR must name the folder of the generated portrait data"
#endif

// Each symbol holds the exact bytes of one generated file from PORTRAIT_DATA_DIR.
NET_EMBED(portrait_model_data, PORTRAIT_DATA_DIR "/portrait_model_data.bin", "");
NET_EMBED(portrait_weight_quant, PORTRAIT_DATA_DIR "/portrait_weight_quant.bin", "");
NET_EMBED(portrait_layer_quant, PORTRAIT_DATA_DIR "/portrait_layer_quant.bin", "");
// The extra zero byte ends the text as a C string, matching its declared size of
// PORTRAIT_SELECTION_BYTES + 1.
NET_EMBED(portrait_selection_text, PORTRAIT_DATA_DIR "/portrait_selection.txt", ".byte 0\n");
