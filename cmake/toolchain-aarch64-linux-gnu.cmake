# Cross build for the phone's 64-bit ARM target with Debian's cross compiler
# (g++-aarch64-linux-gnu). Target libraries come from Debian's arm64 multiarch
# packages under /usr/lib/aarch64-linux-gnu; headers that are the same on every
# architecture (gemmlowp, OpenCL) from /usr/include. Programs built here run
# under qemu-user: CTest and build-time generators go through the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Never link a library of the build machine by accident.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The C library must be the one of the loader in the cross compiler's sysroot,
# not a multiarch copy of another version that the loader's cache would name.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
