#!/usr/bin/env bash
# Driver for the whole project: set-up, builds, tests, demo and benchmarks.
#
#   ./project.sh setup     install what the project needs (idempotent, quick when done)
#   ./project.sh build     build the native tree and the Windows (MinGW i686) tree
#   ./project.sh test      set up, build and run every test suite (one ctest summary)
#   ./project.sh demo      set up, build, and run the demo
#   ./project.sh bench     run the benchmarks and print ratios against peers
#   ./project.sh fuzz [S]  longer fuzz run of every fuzz target (S seconds each, default 600)
#   ./project.sh release   build the players' zip reproducibly into dist/ (with SHA256SUMS)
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
  # (the 32-bit GL loader and GLX are Recommends that --no-install-recommends leaves out; without
  # them Wine cannot create a Direct3D 9 device)
  wine wine32:i386 libgl1-mesa-dri:i386 libgl1:i386 libglx-mesa0:i386
  xvfb xauth xdotool imagemagick
  # where the kernel cannot run 32-bit code: the emulated x86-64 guest that runs the Wine suites
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  # the window preview: off-screen OpenGL and PNG
  libosmesa6-dev libpng-dev pkg-config
  # naming the OpenGL renderer in the overlay benchmark
  mesa-utils
  # fetching the Dear ImGui source package
  dpkg-dev
  # network test peers: namespaces, the router daemon, independent UPnP and NAT-PMP clients
  iproute2 nftables miniupnpd miniupnpc procps natpmpc
  # the players' release: the zip and the test that reads it back, the commit's time
  zip unzip git
)

missing_packages() {
  local p status
  for p in "${APT_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || printf '%s\n' "$p"
  done
}

# The Debian archive that apt is configured with (sources.list and sources.list.d, one-line and
# deb822 formats): the first URI of a "deb" entry for the main archive (not the security one).
configured_debian_mirror() {
  local files=() f
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && files+=("$f"); done
  [ ${#files[@]} -gt 0 ] || return 1
  awk '
    function emit() {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && uris != "" && suites !~ /-security/) { print uris; found = 1; exit }
      types = ""; uris = ""; suites = ""
    }
    FNR == 1 { emit() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { emit(); next }
      if (tolower($1) == "types:") types = $0
      if (tolower($1) == "uris:") uris = $2
      if (tolower($1) == "suites:") suites = $0
      next
    }
    $1 == "deb" {
      i = 2; if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) !~ /-security$/) { print $i; found = 1; exit }
    }
    END { if (!found) emit(); exit !found }' "${files[@]}" | head -n 1
}

fetch_imgui() {
  if [ -f "$IMGUI_DIR/imgui.h" ] && [ -f "$IMGUI_DIR/backends/imgui_impl_dx9.cpp" ]; then
    return 0
  fi
  log "fetching the Dear ImGui $IMGUI_VERSION_WANTED source package through apt"
  local w=$DEPS/apt uri
  uri=$(configured_debian_mirror || true)
  if [ -z "$uri" ]; then
    log "no Debian archive is configured for apt (/etc/apt/sources.list, /etc/apt/sources.list.d): cannot fetch the Dear ImGui source package"
    exit 1
  fi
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
    # The router daemon's package may start its system service; the tests run instances of their
    # own. Stop only that service, and only when this run installed it: through the service
    # manager, or through the package's init script (which stops by the service's pid file).
    if grep -qx miniupnpd <<<"$missing"; then
      if [ -d /run/systemd/system ]; then
        systemctl disable --now miniupnpd >/dev/null 2>&1 || true
      elif [ -x /etc/init.d/miniupnpd ]; then
        /etc/init.d/miniupnpd stop >/dev/null 2>&1 || true
      fi
    fi
  fi
  mkdir -p "$DEPS"
  fetch_imgui
}

cmd_build() {
  # The Wine tests' time limits follow where the Windows side runs now (WINDOWS_SIDE may change
  # it from one run to the next).
  local time_factor
  time_factor=$(BUILD=$BUILD "$ROOT/scripts/windows_run.sh" --time-factor)
  cmake -S "$ROOT" -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWINE_TIME_FACTOR="$time_factor" \
        -DIMGUI_DIR="$IMGUI_DIR" -DWINDOWS_BUILD_DIR="$BUILD/windows" >/dev/null
  cmake -S "$ROOT" -B "$BUILD/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DIMGUI_DIR="$IMGUI_DIR" >/dev/null
  log "building the Windows tree (MinGW-w64 i686)"
  cmake --build "$BUILD/windows" -j "$JOBS"
  log "building the native tree (clang, with sanitizer and fuzz variants)"
  cmake --build "$BUILD/native" -j "$JOBS"
}

# Where the Windows suites run: natively under Wine, or inside the emulated 32-bit guest. Either
# way the Wine prefix is made first (once), so the tests only copy it: by prepare_windows_side
# for the demo, by the test windows_side_ready for the tests.
windows_side_where() {
  if windows_side_here; then
    log "Windows suites: 32-bit Wine on this machine"
  elif [ "${WINDOWS_SIDE:-}" = guest ]; then
    log "Windows suites: inside the emulated x86-64 guest, as WINDOWS_SIDE=guest asks (slower)"
  else
    log "Windows suites: this kernel cannot run 32-bit code; they run inside an emulated x86-64 guest (slower)"
  fi
}
prepare_windows_side() {
  windows_side_where
  "$ROOT/scripts/windows_run.sh" --prepare
}

# The emulated guest that served the run's Windows-side commands ends with the run (it would
# otherwise power itself off once idle for two minutes).
stop_windows_side() { "$ROOT/scripts/windows_run.sh" --stop-guest; }

cmd_test() {
  cmd_setup
  cmd_build
  # The Windows side is made ready by a test of its own (windows_side_ready), beside the native
  # tests, which need none of it.
  windows_side_where
  # Emulated, a Wine test spends part of its time waiting on real time (the game's frames at a set
  # pace, the keeper's minutes, the router's answers): one test more than there are cores keeps
  # the guest's processors busy.
  local test_jobs=$JOBS
  windows_side_here || test_jobs=$((JOBS + 1))
  local status=0
  (cd "$BUILD/native" && ctest --output-on-failure -j "$test_jobs" --timeout 900) || status=$?
  stop_windows_side
  return "$status"
}

cmd_demo() {
  cmd_setup
  cmd_build
  prepare_windows_side
  local status=0
  "$ROOT/scripts/demo.sh" "$BUILD" || status=$?
  stop_windows_side
  return "$status"
}

cmd_bench() {
  cmd_setup
  cmd_build
  local status=0
  "$ROOT/scripts/bench.sh" "$BUILD" || status=$?
  stop_windows_side
  return "$status"
}

cmd_fuzz() {
  cmd_setup
  cmd_build
  "$ROOT/scripts/fuzz.sh" "$BUILD" "${1:-600}"
}

cmd_release() {
  cmd_setup
  "$ROOT/scripts/release.sh" "$BUILD" "$IMGUI_DIR" "$JOBS"
}

case "${1:-}" in
  setup) cmd_setup ;;
  build) cmd_setup; cmd_build ;;
  test)  cmd_test ;;
  demo)  cmd_demo ;;
  bench) cmd_bench ;;
  fuzz)  shift; cmd_fuzz "$@" ;;
  release) cmd_release ;;
  *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
