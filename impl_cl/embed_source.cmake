# Turns the kernel source into a C++ definition of one string, so the
# library carries the program it builds at run time.
#   cmake -DIN=<kernel source> -DOUT=<generated .cpp> -P embed_source.cmake
file(READ ${IN} text)
string(FIND "${text}" ")CLSRC\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from AllKernel.cl at build time.\n#include \"cl_device.h\"\n\nextern const char kAllKernelSource[] = R\"CLSRC(${text})CLSRC\";\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
