#!/usr/bin/env bash
# Checks the four camera tuning libraries of a 32-bit ARM build (made by
# `tools/cross-test.sh armhf`): each is Thumb code and exports exactly the 19
# symbols the camera HAL uses.
#   tools/check-tuning-arm32.sh [build-dir]   (default build-armhf)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-armhf}
cross=arm-linux-gnueabihf

status=0
for key in s5k3p9sp04 hi846 imx499 gc2375h; do
  lib="$build/sensor_tuning/libtuning_$key.so"
  if [ ! -f "$lib" ]; then
    echo "tuning_$key (arm32): $lib is missing" >&2
    status=1
    continue
  fi
  machine=$("$cross-readelf" -h "$lib" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')
  exported=$("$cross-nm" -D --defined-only "$lib" | wc -l)
  # Thumb functions carry bit 0 in their symbol value.
  factory=$("$cross-readelf" --dyn-syms "$lib" | awk '$8 == "getDefaultDataFunc" { print $2 }')
  if [ "$machine" != ARM ]; then
    echo "tuning_$key (arm32): built for '$machine', not ARM" >&2
    status=1
  elif [ "$exported" -ne 19 ]; then
    echo "tuning_$key (arm32): exports $exported symbols, expected 19" >&2
    status=1
  elif [ -z "$factory" ] || [ $((16#$factory % 2)) -ne 1 ]; then
    echo "tuning_$key (arm32): getDefaultDataFunc is not Thumb code" >&2
    status=1
  else
    echo "tuning_$key (arm32 Thumb-2): ok, $(stat -c %s "$lib") bytes"
  fi
done
exit $status
