#!/usr/bin/env bash
# The main job over what is built: segments a picture and writes the mask and
# an overlay into <build>/demo/ (see README.md).
#   tools/demo.sh [build-dir] [demo options...]   (tools/demo.sh build --help lists them)
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
mkdir -p "$build/demo"
"$build/tools/omnimask_demo" --prefix "$build/demo/omnimask" "$@"
