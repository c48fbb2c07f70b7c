# Cross build for the phone's 64-bit ARM target with Clang, the compiler the
# phones' own builds use, linked by lld. The C and C++ libraries, start files
# and headers are those of Debian's GCC cross toolchain (g++-aarch64-linux-gnu),
# which Clang finds by the target triple; everything else is as in the GCC
# cross build.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-aarch64-linux-gnu.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)
