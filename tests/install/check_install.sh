#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the README's example
# program against the installed header and libraries, moves the prefix and
# runs the program from its new place: the installed libraries must find each
# other without the build tree.
#   check_install.sh <build-dir> <README.md> <c++ compiler> [extra compiler flags...]
set -euo pipefail
build=$1 readme=$2 cxx=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/first" > /dev/null
sed -n '/<!-- example begin -->/,/<!-- example end -->/p' "$readme" | grep -v '^<!--\|^```' > "$tmp/segment.cpp"
grep -q omnimask_process "$tmp/segment.cpp" || { echo "no example program in $readme"; exit 1; }

mkdir "$tmp/first/bin"
"$cxx" -std=c++17 -Wall -Wextra -Werror "$@" "$tmp/segment.cpp" -I"$tmp/first/include" -L"$tmp/first/lib" \
  -lkvt_omnimask -Wl,-rpath,'$ORIGIN/../lib' -o "$tmp/first/bin/segment"

mv "$tmp/first" "$tmp/moved"
libs=$(ldd "$tmp/moved/bin/segment")
for lib in libkvt_omnimask.so libkvt_cv.so libplatform_log.so; do
  path=$(awk -v lib="$lib" '$1 == lib { print $3 }' <<< "$libs")
  if [ -z "$path" ] || [ "$(readlink -f "$path")" != "$(readlink -f "$tmp/moved/lib/$lib")" ]; then
    echo "$lib is not taken from the moved prefix:"
    echo "$libs"
    exit 1
  fi
done
out=$("$tmp/moved/bin/segment")
echo "$out"
grep -q '^foreground: [0-9.]*%$' <<< "$out"
