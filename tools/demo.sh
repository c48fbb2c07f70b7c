#!/usr/bin/env bash
# The main job over what is built: segments a picture and writes the mask and
# an overlay into <build>/demo/ (see README.md). A relative --prefix is taken
# under <build>/demo/ as well (its folders are made), an absolute one as it is.
#   tools/demo.sh [build-dir] [demo options...]   (tools/demo.sh build --help lists them)
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
out="$build/demo"
mkdir -p "$out"

# Rewrites a relative prefix (--prefix P or --prefix=P) to one under $out.
under_out() {
  case "$1" in
    /* | '') printf '%s' "$1" ;;
    *) mkdir -p "$(dirname "$out/$1")" && printf '%s' "$out/$1" ;;
  esac
}
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix=*) args+=("--prefix=$(under_out "${1#--prefix=}")") ;;
    --prefix)
      args+=("$1")
      # An option next is no value: the demo then says the value is missing.
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then
        shift
        args+=("$(under_out "$1")")
      fi
      ;;
    *) args+=("$1") ;;
  esac
  shift
done
"$build/tools/omnimask_demo" --prefix "$out/omnimask" ${args[@]+"${args[@]}"}
