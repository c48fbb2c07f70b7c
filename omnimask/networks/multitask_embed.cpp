// Embeds the generated multi-task model data; the assembler copies the
// files. The build passes MULTITASK_DATA_DIR.
#include "multitask_data.h"

#ifndef MULTITASK_DATA_DIR
#error "MULTITASK_DATA_DIR must name the folder of the generated multi-task data"
#endif

#define MULTITASK_EMBED(sym, file)             \
  asm(".section .rodata." #sym                 \
      ",\"a\",%progbits\n"                     \
      ".balign 16\n"                           \
      ".global " #sym                          \
      "\n"                                     \
      ".hidden " #sym                          \
      "\n"                                     \
      ".type " #sym ", %object\n" #sym         \
      ":\n"                                    \
      ".incbin \"" MULTITASK_DATA_DIR "/" file \
      "\"\n"                                   \
      ".size " #sym ", . - " #sym              \
      "\n"                                     \
      ".previous\n")

MULTITASK_EMBED(t2_model_data, "t2_model_data.bin");
MULTITASK_EMBED(t2_weight_quant, "t2_weight_quant.bin");
MULTITASK_EMBED(t7_model_data, "t7_model_data.bin");
MULTITASK_EMBED(t7_weight_quant, "t7_weight_quant.bin");
