#!/usr/bin/env bash
# Builds the release that players download, reproducibly: the same commit gives byte-identical
# files whatever folder it is built in, and whenever.
#   scripts/release.sh BUILD_DIR IMGUI_DIR [JOBS]
# Builds the .asi and router_check.exe in BUILD_DIR/release-windows (a tree of its own, so the
# test tree's outputs stay as they are) and writes dist/:
#   ManualIpConnection-VERSION.zip   the .asi and router_check.exe without debug information,
#                                    and the players' README.txt (Windows line ends)
#   ManualIpConnection.asi.debug     their debug information, named by each one's .gnu_debuglink
#   router_check.exe.debug           (debuggers look for it beside the binary), for crash reports
#   SHA256SUMS                       the checksums of the three (sha256sum -c SHA256SUMS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
imgui=$2
jobs=${3:-$(nproc)}
tree=$build/release-windows
dist=$root/dist
tools=i686-w64-mingw32

log() { printf '[release] %s\n' "$*" >&2; }

version=$(head -n 1 "$root/VERSION")
if [[ ! $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]]; then
  log "VERSION holds '$version', not a version number"
  exit 1
fi

# One time for every file in the zip: the commit's (zip cannot store times before 1980).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/VERSION")
fi
[ "$SOURCE_DATE_EPOCH" -ge 315532800 ] || SOURCE_DATE_EPOCH=315532800
export SOURCE_DATE_EPOCH
# zip writes local times; sort orders by bytes; files are made with the same modes everywhere.
export TZ=UTC LC_ALL=C
umask 022

cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DIMGUI_DIR="$imgui" \
      -DRELEASE_PACKAGING=ON >/dev/null
log "building ManualIpConnection.asi and router_check.exe $version in $tree"
cmake --build "$tree" -j "$jobs" --target plugin router_check

stage=$tree/stage
rm -rf "$stage"
mkdir -p "$stage/zip" "$stage/dist"

# The binary without debug information goes into the zip, linked by name and checksum to its
# debug file, which stays outside.
split_debug() {
  local binary=$1 name
  name=$(basename "$binary")
  "$tools-objcopy" --only-keep-debug "$binary" "$stage/dist/$name.debug"
  "$tools-objcopy" --strip-all "$binary" "$stage/zip/$name.stripped"
  "$tools-objcopy" --add-gnu-debuglink="$stage/dist/$name.debug" "$stage/zip/$name.stripped" "$stage/zip/$name"
  rm "$stage/zip/$name.stripped"
}
split_debug "$tree/bin/ManualIpConnection.asi"
split_debug "$tree/bin/router_check.exe"
sed "s/@VERSION@/$version/g; s/\$/\r/" "$root/docs/player_readme.txt" > "$stage/zip/README.txt"

# The zip's bytes follow from the files alone: fixed modes and times, no extra fields (owner ids,
# Unix times), no folder entries, names in a fixed order.
zip_name=ManualIpConnection-$version.zip
chmod 0644 "$stage"/zip/* "$stage"/dist/*
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/zip/*
mapfile -t members < <(cd "$stage/zip" && ls | sort)
(cd "$stage/zip" && zip -q -X -D -9 "$stage/dist/$zip_name" "${members[@]}")
(cd "$stage/dist" && sha256sum "$zip_name" ManualIpConnection.asi.debug router_check.exe.debug > SHA256SUMS)

rm -rf "$dist"
mkdir -p "$dist"
cp "$stage"/dist/* "$dist/"
log "wrote $dist:"
(cd "$dist" && ls -l --time-style=+ | sed 1d | awk '{printf "  %10d  %s\n", $5, $NF}') >&2
log "ManualIpConnection.asi $(stat -c %s "$stage/zip/ManualIpConnection.asi") bytes, sha256 $(sha256sum < "$stage/zip/ManualIpConnection.asi" | cut -d' ' -f1)"
log "$zip_name sha256 $(sha256sum < "$dist/$zip_name" | cut -d' ' -f1)"
