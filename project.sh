#!/usr/bin/env bash
# Driver for the whole project: set-up, builds, tests, demo and benchmarks.
#
#   ./project.sh setup     install what the project needs (idempotent, quick when done)
#   ./project.sh build     build the native tree and the Windows (MinGW i686) tree
#   ./project.sh test      set up, build and run every test suite (one ctest summary)
#   ./project.sh demo      set up, build, and run the demo
#   ./project.sh bench     run the benchmarks and print ratios against peers
#   ./project.sh fuzz [S]  longer fuzz run of every fuzz target (S seconds each, default 600)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
DEPS=$BUILD/deps
IMGUI_VERSION_WANTED=1.90.1
IMGUI_DIR=$DEPS/imgui-$IMGUI_VERSION_WANTED
JOBS=$(nproc)

# shellcheck source=scripts/wine_env.sh
source "$ROOT/scripts/wine_env.sh"

log() { printf '[project] %s\n' "$*" >&2; }

APT_PACKAGES=(
  # native tree: compilers, test and benchmark libraries, fuzzing runtime
  build-essential cmake ninja-build clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  # XML peers for the parser benchmark
  libpugixml-dev libtinyxml2-dev
  # Windows tree and its runtime under Wine
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
  wine wine32:i386 libgl1-mesa-dri:i386
  xvfb xauth xdotool imagemagick
  # fetching the Dear ImGui source package
  dpkg-dev
  # network test peers: namespaces, the router daemon, an independent UPnP client
  iproute2 nftables miniupnpd miniupnpc procps
)

missing_packages() {
  local p status
  for p in "${APT_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || printf '%s\n' "$p"
  done
}

fetch_imgui() {
  if [ -f "$IMGUI_DIR/imgui.h" ] && [ -f "$IMGUI_DIR/backends/imgui_impl_dx9.cpp" ]; then
    return 0
  fi
  log "fetching the Dear ImGui $IMGUI_VERSION_WANTED source package through apt"
  local w=$DEPS/apt uri
  uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  rm -rf "$w" && mkdir -p "$w/parts" "$w/lists/partial" "$w/archives/partial" "$w/src"
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" > "$w/parts/src.sources"
  local apto=(-o Dir::Etc::sourcelist=- -o "Dir::Etc::sourceparts=$w/parts"
              -o "Dir::State::lists=$w/lists" -o "Dir::Cache::archives=$w/archives")
  apt-get "${apto[@]}" -qq update
  (cd "$w/src" && apt-get "${apto[@]}" -qq source "imgui=$IMGUI_VERSION_WANTED*" >/dev/null 2>&1 \
     || apt-get "${apto[@]}" -qq source imgui >/dev/null)
  local src
  src=$(find "$w/src" -maxdepth 1 -mindepth 1 -type d -name 'imgui-*' | head -n 1)
  [ -n "$src" ] || { log "Dear ImGui source package not found"; exit 1; }
  local got
  got=$(sed -n 's/^#define IMGUI_VERSION *"\([^"]*\)".*/\1/p' "$src/imgui.h")
  [ "$got" = "$IMGUI_VERSION_WANTED" ] || { log "Dear ImGui $got arrived, $IMGUI_VERSION_WANTED wanted"; exit 1; }
  rm -rf "$IMGUI_DIR" && mv "$src" "$IMGUI_DIR" && rm -rf "$w"
}

cmd_setup() {
  local missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    log "installing: $(echo $missing)"
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
    # The router daemon's package starts a system instance; the tests run their own.
    systemctl disable --now miniupnpd >/dev/null 2>&1 || true
    pkill -x miniupnpd 2>/dev/null || true
  fi
  mkdir -p "$DEPS"
  fetch_imgui
}

cmd_build() {
  cmake -S "$ROOT" -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DIMGUI_DIR="$IMGUI_DIR" -DWINDOWS_BUILD_DIR="$BUILD/windows" >/dev/null
  cmake -S "$ROOT" -B "$BUILD/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DIMGUI_DIR="$IMGUI_DIR" >/dev/null
  log "building the Windows tree (MinGW-w64 i686)"
  cmake --build "$BUILD/windows" -j "$JOBS"
  log "building the native tree (clang, with sanitizer and fuzz variants)"
  cmake --build "$BUILD/native" -j "$JOBS"
}

# Sets WINE_SUITES to "run" or to the one-line reason for skipping them.
probe_wine() {
  if can_run_i386; then WINE_SUITES=run; else WINE_SUITES=$WINE_SKIP_REASON; fi
  export WINE_SUITES
}

cmd_test() {
  cmd_setup
  cmd_build
  probe_wine
  if [ "$WINE_SUITES" != run ]; then
    echo "SKIPPED: the Windows suites under Wine (CTest label wine): $WINE_SUITES. The Windows build itself was made and its static checks run."
  fi
  local rc=0
  if [ "$WINE_SUITES" = run ]; then
    start_wine_session
    trap stop_wine_session EXIT
  fi
  (cd "$BUILD/native" && ctest --output-on-failure -j "$JOBS" --timeout 900) || rc=$?
  if [ "$WINE_SUITES" != run ]; then
    echo "SKIPPED: the Windows suites under Wine (CTest label wine): $WINE_SUITES."
  fi
  return $rc
}

cmd_demo() {
  cmd_setup
  cmd_build
  probe_wine
  "$ROOT/scripts/demo.sh" "$BUILD"
}

cmd_bench() {
  cmd_setup
  cmd_build
  "$ROOT/scripts/bench.sh" "$BUILD"
}

cmd_fuzz() {
  cmd_setup
  cmd_build
  "$ROOT/scripts/fuzz.sh" "$BUILD" "${1:-600}"
}

case "${1:-}" in
  setup) cmd_setup ;;
  build) cmd_setup; cmd_build ;;
  test)  cmd_test ;;
  demo)  cmd_demo ;;
  bench) cmd_bench ;;
  fuzz)  shift; cmd_fuzz "$@" ;;
  *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
