// Embeds one generated portrait data set. Large arrays as C literals compile
// slowly; the assembler copies the files. The build passes PORTRAIT_DATA_DIR.
#include "portrait_data.h"

#ifndef PORTRAIT_DATA_DIR
#error "PORTRAIT_DATA_DIR must name the folder of the generated portrait data"
#endif

#define PORTRAIT_EMBED(sym, file, tail)                                               \
  asm(".section .rodata." #sym                                                        \
      ",\"a\",%progbits\n"                                                            \
      ".balign 16\n"                                                                  \
      ".global " #sym                                                                 \
      "\n"                                                                            \
      ".hidden " #sym                                                                 \
      "\n"                                                                            \
      ".type " #sym ", %object\n" #sym                                                \
      ":\n"                                                                           \
      ".incbin \"" PORTRAIT_DATA_DIR "/" file "\"\n" tail ".size " #sym ", . - " #sym \
      "\n"                                                                            \
      ".previous\n")

PORTRAIT_EMBED(portrait_model_data, "portrait_model_data.bin", "");
PORTRAIT_EMBED(portrait_weight_quant, "portrait_weight_quant.bin", "");
PORTRAIT_EMBED(portrait_layer_quant, "portrait_layer_quant.bin", "");
PORTRAIT_EMBED(portrait_selection_text, "portrait_selection.txt", ".byte 0\n");
