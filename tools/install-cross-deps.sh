#!/usr/bin/env bash
# Installs, from Debian's packages, what a cross build for an ARM target and
# its test run under qemu-user need and this machine lacks; installs nothing
# when everything is there.
#   tools/install-cross-deps.sh aarch64|armhf
# The AArch64 build links the target's libraries from Debian's arm64
# multiarch packages; the 32-bit tuning libraries need no target library.
# GoogleTest is built from Debian's sources with the cross compiler. The
# AArch64 Clang build (cmake/toolchain-aarch64-linux-gnu-clang.cmake) takes
# the GCC cross toolchain's C and C++ libraries and links with lld.
set -euo pipefail

case ${1:-} in
  aarch64)
    foreign=arm64
    packages=(qemu-user googletest g++-aarch64-linux-gnu clang lld
              libyuv-dev:arm64 libpng-dev:arm64 ocl-icd-opencl-dev:arm64) ;;
  armhf)
    foreign=
    packages=(qemu-user googletest g++-arm-linux-gnueabihf) ;;
  *)
    echo "usage: $0 aarch64|armhf" >&2
    exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

added_arch=0
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  $sudo dpkg --add-architecture "$foreign"
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ $added_arch -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# A multiarch library must have the same version for both architectures, so
# this may also upgrade the build machine's copy of it.
[ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
