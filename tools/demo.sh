#!/usr/bin/env bash
# The main job over what is built: see README.md.
set -euo pipefail
build=${1:-build}
"$build/tools/kvt_demo"
