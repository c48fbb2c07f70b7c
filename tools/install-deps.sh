#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Installs nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang make ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimde-dev libgemmlowp-dev libyuv-dev libpng-dev
  ocl-icd-opencl-dev opencl-c-headers pocl-opencl-icd
  g++-arm-linux-gnueabihf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
