// Embeds a generated file as a hidden read-only symbol, 16-byte aligned:
// large arrays as C literals compile slowly, the assembler copies the file.
// `path` is a string literal; `tail` is assembler text placed after the
// file's bytes (a terminating zero byte, say) and counted in its size.
#pragma once

#define NET_EMBED(sym, path, tail)                              \
  asm(".section .rodata." #sym                                  \
      ",\"a\",%progbits\n"                                      \
      ".balign 16\n"                                            \
      ".global " #sym                                           \
      "\n"                                                      \
      ".hidden " #sym                                           \
      "\n"                                                      \
      ".type " #sym ", %object\n" #sym                          \
      ":\n"                                                     \
      ".incbin \"" path "\"\n" tail ".size " #sym ", . - " #sym \
      "\n"                                                      \
      ".previous\n")
