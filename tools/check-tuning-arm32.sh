#!/usr/bin/env bash
# Cross-compiles the four camera tuning libraries for their real target,
# 32-bit ARM Thumb-2, so that the layout checks that only apply to a 32-bit
# build are checked by a 32-bit compiler; then checks that every library
# links, is Thumb code and exports the 19 symbols the camera HAL uses.
set -euo pipefail
cd "$(dirname "$0")/.."

cross=arm-linux-gnueabihf
# CI calls this before anything else has installed the toolchains.
bash tools/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The generator runs on the build machine.
g++ -std=c++17 -O1 -I sensor_tuning -I sensor_tuning/generator \
  sensor_tuning/generator/tuning_gen.cpp sensor_tuning/generator/tuning_datagen.cpp -o "$work/tuning_gen"

status=0
for entry in s5k3p9sp04:s5k3p9sp04kx4417v2mipiraw hi846:hi846kx4417mipiraw \
             imx499:imx499kx4417mipiraw gc2375h:gc2375hkx4417mipiraw; do
  key=${entry%%:*}
  driver=${entry#*:}
  data="$work/data/$key"
  lib="$work/libtuning_$key.so"
  mkdir -p "$data"
  "$work/tuning_gen" "$key" "$data"
  "$cross-g++" -std=c++17 -march=armv7-a+fp -mthumb -O2 -fPIC -shared -fno-rtti \
    -Wall -Wextra -Werror -ffp-contract=off \
    -I sensor_tuning -I "$data" -I platform/camera_hal/include -I platform/android_log/include \
    -DTUNING_DATA_DIR="\"$data\"" "sensor_tuning/camera_tuning_para_$driver.cpp" \
    -Wl,--version-script=sensor_tuning/exports.map -o "$lib"

  exported=$("$cross-nm" -D --defined-only "$lib" | wc -l)
  # Thumb functions carry bit 0 in their symbol value.
  factory=$("$cross-readelf" --dyn-syms "$lib" | awk '$8 == "getDefaultDataFunc" { print $2 }')
  if [ "$exported" -ne 19 ]; then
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
