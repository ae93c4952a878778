#!/usr/bin/env bash
# The plug-in spine under Wine, through the host simulator: the rows of simulator_cases.sh, one
# after another in this run's Wine session, each its own simulator process with its own verdict.
#   simulator_checks.sh [NAME...]      (every row, or the rows named)
# Below: how a row runs the simulator, and the checks its expectations name.
set -u
: "${WINDOWS_BIN:?}" "${PROJECT_ROOT:?}"
here=$(cd "$(dirname "$0")" && pwd)
simulator=$WINDOWS_BIN/host_simulator.exe
asi=$WINDOWS_BIN/ManualIpConnection.asi
# shellcheck source=../lib/table.sh
source "$PROJECT_ROOT/tests/wine/lib/table.sh"

sites="device_ready input_poll frame_render device_reset_1 device_reset_2 device_reset_3 device_reset_4
  device_reset_5 input_callback ui_event ip_text_address_1 ip_text_address_2 local_address forward_17_1
  forward_17_2 skip_jump sku_text start_responder_1 start_responder_2"
# The lists a row's commands name as @NAME.
reach_all=()
for site in $sites; do reach_all+=("reach $site"); done
# Device-ready last once the plug-in is in: the overlay comes up there, the others run before it.
reach_installed=()
for site in $sites; do [ "$site" = device_ready ] || reach_installed+=("reach $site"); done
reach_installed+=("reach device_ready")
resets=()
for k in 1 2 3 4 5; do resets+=("reach device_reset_$k" other-mod-calls); done
plugin=("load ManualIpConnection.asi")
other_mod=("load mods\\OtherModDouble.asi")
sibling=("load QUIB_PadRelay.asi")

# ---- running the simulator ----
# run_simulator ARG...: the simulator with ARGs; its output (carriage returns gone) in $out.
run_simulator() {
  "$PROJECT_ROOT/scripts/wine_run.sh" "$simulator" "$@" > "$out" 2>"$out.err"
  local rc=$?
  tr -d '\r' < "$out" > "$out.clean" && mv "$out.clean" "$out"
  # Once a Windows program's last thread has ended, Wine's server gives its Unix side about half a
  # second to exit and then sends SIGKILL. Emulated and loaded, a row's simulator ended with
  # SIGKILL after every line of its output in two of three whole runs (its exit unloads the GL
  # driver among the rest). Its last line says it returned, and with what: that is its status.
  if [ $rc -eq 137 ] && [ "$(tail -n 1 "$out")" = "simulator-exit 0" ]; then
    echo "note: Wine's server ended the simulator with SIGKILL after it had returned 0 (its Unix side was still exiting)"
    rc=0
  fi
  [ $rc -eq 0 ] || fail "simulator exited with $rc: $(grep -E '^(error|window failed)' "$out" | head -3) $(tail -3 "$out.err")"
}

# run_simulator_with_window ARG...: the same, run once more when Wine could make no window at all.
run_simulator_with_window() {
  local failures_before=$CHECK_FAILURES
  run_simulator "$@" > "$out.said"
  if grep -q '^window failed .*step=create-window' "$out"; then
    CHECK_FAILURES=$failures_before
    echo "note: Wine made no window ($(grep '^window failed' "$out")); running once more"
    run_simulator "$@"
  else
    cat "$out.said"
  fi
}

# One row: the simulator run as its commands say, then its expectations in order.
run_row() {  # NAME RUN COMMANDS EXPECTATIONS
  local name=$1 run=$2 commands=$3 expectations=$4 word args=() words check
  work=$(mktemp -d "${TMPDIR:-/tmp}/core-$name-XXXX")
  at_exit 'rm -rf "$work"'
  out=$work/out
  shot="Z:$(tr '/' '\\' <<< "$work")\\shot.bmp"
  base=""
  case " $commands " in *" @plugin "*) [ -f "$asi" ] || abort "$asi not built" ;; esac
  eval "words=($commands)" || abort "the row's commands do not parse: $commands"
  for word in "${words[@]}"; do
    case $word in
      @reach_all|@reach_installed|@resets|@plugin|@other_mod|@sibling)
        local -n list=${word#@}; args+=("${list[@]}"); unset -n list ;;
      *@shot*) args+=("${word//@shot/$shot}") ;;
      *) args+=("$word") ;;
    esac
  done
  case $run in
    once) run_simulator "${args[@]}" ;;
    again_without_window) run_simulator_with_window "${args[@]}" ;;
    *) abort "unknown way to run: $run" ;;
  esac
  IFS=';' read -ra checks <<< "$expectations"
  for check in "${checks[@]}"; do
    eval "check_$(sed -E 's/^ +//' <<< "$check")"
  done
}

# ---- what the simulator printed ----
# The block a `reach SITE` printed: its line and the text/call lines after it.
block() {
  awk -v site="$2" '/^reach /{inside = ($2 == site)} /^reach |^text=|^call /{if (inside) print; next} {inside = 0}' "$1"
}
# The output up to MARK (an echoed line), and after it.
before_mark() { sed "/^$2\$/q" "$1"; }
after_mark() { sed "1,/^$2\$/d" "$1"; }

# Expected block of each site; $2 = before (host untouched) or after (plug-in installed).
expected_block() {
  local site=$1 state=$2 line
  local -A step=([device_ready]=1 [input_poll]=2 [frame_render]=3 [device_reset_1]=4 [device_reset_2]=5
    [device_reset_3]=6 [device_reset_4]=7 [device_reset_5]=8 [input_callback]=9 [ui_event]=10
    [ip_text_address_1]=11 [ip_text_address_2]=12 [local_address]=13 [forward_17_1]=14 [forward_17_2]=15
    [skip_jump]=17 [sku_text]=18 [start_responder_1]=19 [start_responder_2]=20)
  local -A address=([device_ready]=666146 [input_poll]=6df8e5 [frame_render]=516f93
    [device_reset_1]=6db302 [device_reset_2]=6de185 [device_reset_3]=6e72c1 [device_reset_4]=6e753e
    [device_reset_5]=6e7606 [input_callback]=8a7bac [ui_event]=89e39c [ip_text_address_1]=841665
    [ip_text_address_2]=841dd5 [local_address]=841641 [forward_17_1]=851482 [forward_17_2]=86408a
    [skip_jump]=851661 [sku_text]=794a52 [start_responder_1]=553ab5 [start_responder_2]=553afa)
  local n=${step[$site]} object arg
  object=$(printf '0x%x' $((0x950000 + 0x10 * n)))
  arg() { printf '0x%x' $((0xA0000000 | (n << 12) | $1)); }
  local result calls text=""
  case $site in
    device_ready) result=0xd1000001; calls="call device_ready this=$object args=" ;;
    input_poll) result=0xd1000002; calls="call input_poll args=$(arg 1),$(arg 2)" ;;
    frame_render) result=0xd1000003; calls="call frame_render this=$object args=$(arg 1),$(arg 2)" ;;
    device_reset_*) result=0xd1000004; calls="call device_reset this=$object args=" ;;
    input_callback) result=0xd1000005; calls="call input_callback this=$object args=" ;;
    ui_event) result=0xd1000006; calls="call ui_event this=$object args=$(arg 1),$(arg 2),$(arg 3),$(arg 4)" ;;
    ip_text_address_*)
      if [ "$state" = before ]; then result=0xd1000007; text='text=unreadable'; calls="call ip_text_address args="
      else result=0x8f42ec; text='text="10.0.0.2"'; calls=""; fi ;;
    local_address) result=0xc0a8010a; calls="call local_address args=$(arg 1),$(arg 2)" ;;
    forward_17_*)
      result=0xd1000009
      if [ "$state" = before ]; then calls="call forward this=$object args=$(arg 1),$(arg 2),$(arg 3),$(arg 4)"
      else calls="call forward this=$object args=$(arg 1),$(arg 2),0x11,$(arg 4)"; fi ;;
    skip_jump) result=$([ "$state" = before ] && echo 0x1 || echo 0x2); calls="" ;;
    sku_text) calls=""
      if [ "$state" = before ]; then text='text="SKU_HOST"'; calls="call sku_text args="
      else text='text="SKU_TOVEL"'; fi
      result=SKIP ;;
    start_responder_*) result=0xd100000b; calls="call lobby_routine this=$object args=$(arg 1),$(arg 2),$(arg 3)" ;;
  esac
  line="reach $site step=$n site=0x${address[$site]} result=$result stack=balanced registers=kept"
  echo "$line"
  [ -n "$text" ] && echo "$text"
  [ -n "$calls" ] && echo "$calls"
  return 0
}

check_blocks_in() {  # output file, state
  local site got want
  for site in $sites; do
    got=$(block "$1" "$site")
    want=$(expected_block "$site" "$2")
    if [ "$site" = sku_text ]; then
      # the text lives in the simulator or the plug-in, at an address of their own
      got=$(sed -E '1s/result=0x[0-9a-f]+/result=SKIP/' <<< "$got")
    fi
    [ "$got" = "$want" ] || fail "$2: site $site printed"$'\n'"$got"$'\n'"expected"$'\n'"$want"
  done
}

# The plug-in's hooks by name, and its image base, as its file holds them: read once for the whole
# table (in the emulated guest nm and objdump take seconds each, and the checks ask for a hook's
# address dozens of times a row). A name's first text symbol in nm's order is its hook: the plain
# name, with a leading underscore, or a C++ name followed by its parameters.
declare -A hook_file_addresses=()
image_base=""
read_hook_addresses() {
  [ -f "$asi" ] || return 0
  local file_address name
  image_base=$(i686-w64-mingw32-objdump -p "$asi" | awk '/^ImageBase/{print $2}')
  while read -r file_address name; do
    [ -n "${hook_file_addresses[$name]+set}" ] || hook_file_addresses[$name]=$file_address
  done < <(i686-w64-mingw32-nm -C "$asi" | awk '$2 ~ /^[Tt]$/ {
      name = $3; for (i = 4; i <= NF; i++) name = name " " $i
      sub(/^_/, "", name); if (name ~ /\(/) sub(/\(.*/, "", name); else if (name ~ / /) next
      if (name != "") print $1, name }')
}
# Runtime address of a hook in the loaded plug-in: its address in the file, moved by the base
# the loader gave the module.
hook_address() {  # name, module base
  local file_address=${hook_file_addresses[$1]:-}
  [ -n "$file_address" ] && [ -n "$image_base" ] || { echo "missing"; return; }
  printf '0x%x' $((0x$file_address - 0x$image_base + $2))
}

# ---- the checks a row's expectations name (check_NAME ARG...) ----
# The Direct3D 9 device came up (under Wine it needs the 32-bit GL loader and GLX).
check_device_up() {
  grep -qE '^window ready hwnd=0x[0-9a-f]+ device=0x[0-9a-f]*[1-9a-f][0-9a-f]*$' "$out" ||
    fail "no Direct3D 9 device: $(grep '^window' "$out")"
}
# Every site's block: before (the host untouched) or after (the plug-in installed).
check_blocks() { check_blocks_in "$out" "$1"; }
check_blocks_before() {  # MARK STATE: the same, in the output up to MARK
  before_mark "$out" "$1" > "$work/first"
  check_blocks_in "$work/first" "$2"
}
check_skip_jump_plain() {
  grep -q '^site skip_jump 0x851661 bytes=B8 01 00 00 00 E9 target=0x0$' "$out" ||
    fail "0x851661 does not hold the host's plain code"
}
check_skip_jump_patched() {
  grep -q '^site skip_jump 0x851661 bytes=E9 64 00 00 00 E9 target=0x8516ca$' "$out" ||
    fail "0x851661: $(grep '^site skip_jump' "$out")"
}
check_skip_jump_runs_host() {
  grep -q '^reach skip_jump .* result=0x1 ' "$out" || fail "0x851661 no longer runs the host's code"
}
check_data_word() { grep -q "^word lobby_flag_word 0x8c7adc value=$1\$" "$out" || fail "data word is not $1"; }
check_code_execute_read() {
  grep -q '^protection code=0x20 ' "$out" || fail "host code is not PAGE_EXECUTE_READ (protection not restored)"
}
check_plugin_loaded() {
  base=$(awk '/^loaded ManualIpConnection.asi base=/{sub(/.*base=/, ""); print}' "$out")
  [ -n "$base" ] || fail "the plug-in did not load: $(grep -E '^load' "$out")"
}
check_other_mod_loaded() {
  grep -q '^loaded mods.OtherModDouble.asi base=' "$out" || fail "the other mod did not load: $(grep -E '^load' "$out")"
}
# Every site holds a call (a jump at input_poll) to the plug-in's hook; the 6-byte sites padded.
check_hooks_installed() {
  local site want opcode line
  local -A site_hook=([device_ready]=hook_device_ready [input_poll]=hook_input_poll
    [frame_render]=hook_frame_render [device_reset_1]=hook_device_reset [device_reset_2]=hook_device_reset_2
    [device_reset_3]=hook_device_reset_3 [device_reset_4]=hook_device_reset_4 [device_reset_5]=hook_device_reset_5
    [ip_text_address_1]=hook_ip_text_address [ip_text_address_2]=hook_ip_text_address
    [local_address]=hook_local_address [forward_17_1]=hook_forward_17 [forward_17_2]=hook_forward_17_2
    [sku_text]=hook_sku_text [start_responder_1]=hook_start_responder [start_responder_2]=hook_start_responder)
  for site in "${!site_hook[@]}"; do
    want=$(hook_address "${site_hook[$site]}" "${base:-0}")
    [ "$want" = missing ] && fail "no symbol ${site_hook[$site]} in $asi"
    opcode=E8; [ "$site" = input_poll ] && opcode=E9
    line=$(grep -E "^site $site " "$out")
    [[ $line == *"bytes=$opcode "* && $line == *"target=$want" ]] || fail "site $site: $line (hook at $want)"
    case $site in input_poll|device_reset_2|forward_17_2)
      [[ $line == *"bytes=$opcode "??" "??" "??" "??" 90 "* ]] || fail "6-byte site $site not padded: $line" ;;
    esac
  done
}
check_slots_hooked() {
  grep -qx "slot input_callback 0x8a7bac value=$(hook_address hook_input_callback "${base:-0}")" "$out" ||
    fail "input-callback slot: $(grep '^slot input_callback' "$out")"
  grep -qx "slot ui_event 0x89e39c value=$(hook_address hook_ui_event "${base:-0}")" "$out" ||
    fail "ui-event slot: $(grep '^slot ui_event' "$out")"
}
check_status_text() {
  grep -q '^text-found "Querying IP..." module=ManualIpConnection.asi$' "$out" || fail "status text missing"
}
check_checksums_equal() {  # COUNT: that many checksums, all the same
  [ "$(grep -c '^checksum ' "$out")" -eq "$1" ] && [ "$(grep '^checksum ' "$out" | sort -u | wc -l)" -eq 1 ] ||
    fail "thread notifications changed the image: $(grep '^checksum ' "$out" | tr '\n' ' ')"
}
check_other_mod_calls() {  # COUNTS: the first other-mod-calls line
  grep -qx "other-mod-calls $1" "$out" || fail "other mod: $(grep -E '^(load|other-mod)' "$out")"
}
# The image's state (checksum, sites, slots, words, protection) the same after MARK as before it.
check_image_unchanged_after() {
  local state='^(checksum|site|slot|word|global|protection) '
  diff <(before_mark "$out" "$1" | grep -E "$state") <(after_mark "$out" "$1" | grep -E "$state") \
    > "$work/diff" || fail "the other build was changed:"$'\n'"$(cat "$work/diff")"
  [ "$(grep -cE "$state" "$out")" -gt 40 ] || fail "the dump is incomplete"
}
# COUNT frames came back balanced, each site of a frame reached once per frame.
check_frames() {
  grep -qx "frames $1 stack=balanced registers=kept calls=frame_render:$1,input_callback:$1,input_poll:$1,ui_event:$1" "$out" ||
    fail "frames: $(grep '^frames' "$out")"
}
# MARK MAX: the first frames line after MARK (a frames-for paced by frame-sleep) ran between one
# and MAX frames, balanced. Unpaced (16 ms), its 2 s would run about a hundred.
check_frames_paced() {
  local line count
  line=$(after_mark "$out" "$1" | grep -m 1 '^frames ')
  count=$(sed -n 's/^frames \([0-9]*\) stack=balanced registers=kept calls=.*/\1/p' <<< "$line")
  [ -n "$count" ] && [ "$count" -ge 1 ] && [ "$count" -le "$2" ] || fail "paced frames: $line (wanted 1 to $2)"
}
check_screenshot_size() {  # WIDTH HEIGHT
  grep -q '^screenshot .* written$' "$out" || fail "no screenshot: $(grep '^screenshot' "$out")"
  [ "$(convert "$work/shot.bmp" -format '%w %h' info: 2>/dev/null)" = "$1 $2" ] || fail "screenshot is not $1x$2"
}
check_screenshot_not_flat() {
  grep -q '^screenshot .* written$' "$out" || fail "no screenshot: $(grep '^screenshot' "$out")"
  awk -v d="$(convert "$work/shot.bmp" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null)" \
    'BEGIN { exit !(d > 0.01) }' || fail "the screenshot is one flat colour"
}
check_sibling_calls() {  # N WHAT: the Nth sibling-calls line is "sibling-calls WHAT" (WHAT an ERE)
  local line
  line=$(grep '^sibling-calls ' "$out" | sed -n "$1p")
  grep -qE "^sibling-calls $2\$" <<< "$line" || fail "sibling-calls line $1: $line (wanted $2)"
}
check_device_ready_ran() {  # COUNT: device-ready reached and its host routine run that many times
  [ "$(grep -c '^reach device_ready step=1 site=0x666146 result=0xd1000001 stack=balanced registers=kept$' "$out")" -eq "$1" ] ||
    fail "device-ready: $(grep '^reach device_ready' "$out")"
  [ "$(grep -c '^call device_ready this=0x950010 args=$' "$out")" -eq "$1" ] || fail "the host routine did not run $1 times"
}
# The plug-in's hooks at the sites the other mod left alone, and at the three it hooked too.
check_hooks_beside_other_mod() {
  local site
  local -A site_hook=([device_ready]=hook_device_ready [device_reset_2]=hook_device_reset_2
    [device_reset_5]=hook_device_reset_5 [local_address]=hook_local_address [forward_17_2]=hook_forward_17_2)
  for site in "${!site_hook[@]}"; do
    grep -qE "^site $site .*target=$(hook_address "${site_hook[$site]}" "${base:-0}")\$" "$out" ||
      fail "site $site: $(grep -E "^site $site " "$out")"
  done
}
# Where both hook the frame render, the first reset and the input callback, who came second is on
# top: the plug-in's hooks are there, or the other mod's lead there.
check_on_top() {  # plugin|other_mod
  local ours_frame ours_reset ours_input frame_line reset_line input_line
  ours_frame=$(hook_address hook_frame_render "${base:-0}")
  ours_reset=$(hook_address hook_device_reset "${base:-0}")
  ours_input=$(hook_address hook_input_callback "${base:-0}")
  frame_line=$(grep -E '^site frame_render ' "$out")
  reset_line=$(grep -E '^site device_reset_1 ' "$out")
  input_line=$(grep -E '^slot input_callback ' "$out")
  if [ "$1" = plugin ]; then
    [[ $frame_line == *"target=$ours_frame" && $reset_line == *"target=$ours_reset" &&
       $input_line == *"value=$ours_input" ]] || fail "the plug-in is not on top:"$'\n'"$frame_line"$'\n'"$reset_line"$'\n'"$input_line"
  else
    [[ $frame_line != *"target=$ours_frame" && $reset_line != *"target=$ours_reset" &&
       $input_line != *"value=$ours_input" ]] || fail "the other mod is not on top:"$'\n'"$frame_line"$'\n'"$reset_line"$'\n'"$input_line"
  fi
}
# The other mod's counts, in order: after the loads; after one reach of every site; after each
# reset site; after five frames.
check_other_mod_counts() {
  local counts want
  mapfile -t counts < <(sed -n 's/^other-mod-calls //p' "$out")
  want=("hooked=3 frame_render=0 device_reset=0 input_callback=0"
        "hooked=3 frame_render=1 device_reset=1 input_callback=1"
        "hooked=3 frame_render=1 device_reset=2 input_callback=1"
        "hooked=3 frame_render=1 device_reset=2 input_callback=1"
        "hooked=3 frame_render=1 device_reset=2 input_callback=1"
        "hooked=3 frame_render=1 device_reset=2 input_callback=1"
        "hooked=3 frame_render=1 device_reset=2 input_callback=1"
        "hooked=3 frame_render=6 device_reset=2 input_callback=6")
  [ "${counts[*]}" = "${want[*]}" ] ||
    fail "other mod's counts:"$'\n'"$(printf '  %s\n' "${counts[@]}")"$'\n'"expected"$'\n'"$(printf '  %s\n' "${want[@]}")"
  echo "other mod's counts (frame_render device_reset input_callback) after loads / one reach of every site /"
  echo "reset sites 1..5 / five frames:"; printf '  %s\n' "${counts[@]}"
}
# After MARK, each reset site's reach ran the host's reset routine once, balanced.
check_reset_blocks_after() {
  local k
  after_mark "$out" "$1" > "$work/resets"
  for k in 1 2 3 4 5; do
    [ "$(block "$work/resets" "device_reset_$k")" = "$(expected_block "device_reset_$k" after)" ] ||
      fail "device_reset_$k: $(block "$work/resets" "device_reset_$k")"
  done
}

read_hook_addresses
run_table "$here/simulator_cases.sh" run_row "$@"
