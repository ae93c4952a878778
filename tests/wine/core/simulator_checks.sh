#!/usr/bin/env bash
# The plug-in spine under Wine, through the host simulator:
#   install  - after load every site, slot and the data word hold what installation writes, every
#              site still reaches its host routine with its arguments and results, the status
#              text is "Querying IP...", and thread notifications change nothing;
#   other    - on a different build the plug-in leaves the image byte for byte unchanged;
#   baseline - the simulator itself: every caller stub reaches its routine as documented, and
#              its Direct3D 9 device comes up;
#   frames, sibling - the host's frame loop with the overlay up (alone, and with the sibling);
#   dormant  - device-ready before the host has a device: host intact, overlay set up later.
#   other_mod_first, other_mod_after - another mod that hooks the frame-render call, the first
#              reset call and the input-callback slot is loaded before / after the plug-in: both
#              install, and every frame, reset and input callback reaches the host routine once
#              and the other mod's hook once (the further reset sites: the host routine only).
set -u
case_name=$1
: "${WINDOWS_BIN:?}" "${PROJECT_ROOT:?}"
simulator=$WINDOWS_BIN/host_simulator.exe
asi=$WINDOWS_BIN/ManualIpConnection.asi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run_simulator() {  # output file, then simulator arguments
  local out=$1; shift
  "$PROJECT_ROOT/scripts/wine_run.sh" "$simulator" "$@" > "$out" 2>"$out.err"
  local rc=$?
  tr -d '\r' < "$out" > "$out.clean" && mv "$out.clean" "$out"
  [ $rc -ne 0 ] && fail "simulator exited with $rc: $(grep -E '^(error|window failed)' "$out" | head -3) $(tail -3 "$out.err")"
}

# The same, but run once more when Wine could make no window at all: on a loaded, emulated
# machine its display driver may not come up in time, and CreateWindow fails with error 0 before
# any plug-in is loaded.
run_simulator_with_window() {  # output file, then simulator arguments
  local out=$1 failures_before=$failures
  run_simulator "$@" > "$out.said"
  if grep -q '^window failed .*step=create-window' "$out"; then
    failures=$failures_before
    echo "note: Wine made no window ($(grep '^window failed' "$out")); running once more"
    run_simulator "$@"
  else
    cat "$out.said"
  fi
}

sites="device_ready input_poll frame_render device_reset_1 device_reset_2 device_reset_3 device_reset_4
  device_reset_5 input_callback ui_event ip_text_address_1 ip_text_address_2 local_address forward_17_1
  forward_17_2 skip_jump sku_text start_responder_1 start_responder_2"
reach_all=()
for site in $sites; do reach_all+=("reach $site"); done
# Device-ready last once the plug-in is in: the overlay comes up there, the others run before it.
reach_installed=()
for site in $sites; do [ "$site" = device_ready ] || reach_installed+=("reach $site"); done
reach_installed+=("reach device_ready")

# The block a `reach SITE` printed: its line and the text/call lines after it.
block() {
  awk -v site="$2" '/^reach /{inside = ($2 == site)} /^reach |^text=|^call /{if (inside) print; next} {inside = 0}' "$1"
}

# Expected block of each site; $1 = before (host untouched) or after (plug-in installed).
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

check_blocks() {  # output file, state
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

# Runtime address of a hook in the loaded plug-in: its address in the file, moved by the base
# the loader gave the module.
hook_address() {  # name, module base
  local image_base file_address
  image_base=$(i686-w64-mingw32-objdump -p "$asi" | awk '/^ImageBase/{print $2}')
  file_address=$(i686-w64-mingw32-nm -C "$asi" | awk -v n="$1" '$2 ~ /^[Tt]$/ {
      name = $3; for (i = 4; i <= NF; i++) name = name " " $i
      if (name == n || name == "_" n || index(name, n "(") == 1) { print $1; exit } }')
  [ -n "$file_address" ] || { echo "missing"; return; }
  printf '0x%x' $((0x$file_address - 0x$image_base + $2))
}

case $case_name in
baseline)
  run_simulator "$work/out" window "${reach_all[@]}" dump
  # A Direct3D 9 device must come up (under Wine it needs the 32-bit GL loader and GLX).
  grep -qE '^window ready hwnd=0x[0-9a-f]+ device=0x[0-9a-f]*[1-9a-f][0-9a-f]*$' "$work/out" ||
    fail "no Direct3D 9 device: $(grep '^window' "$work/out")"
  check_blocks "$work/out" before
  grep -q '^site skip_jump 0x851661 bytes=B8 01 00 00 00 E9 target=0x0$' "$work/out" ||
    fail "0x851661 does not hold the host's plain code"
  grep -q '^word lobby_flag_word 0x8c7adc value=0x1$' "$work/out" || fail "data word is not 1"
  grep -q '^protection code=0x20 ' "$work/out" || fail "host code is not PAGE_EXECUTE_READ"
  ;;
install)
  [ -f "$asi" ] || { echo "FAIL: $asi not built"; exit 1; }
  run_simulator "$work/out" window "load ManualIpConnection.asi" dump "${reach_installed[@]}" "find-text Querying IP..." \
    spawn-thread checksum spawn-thread checksum
  base=$(awk '/^loaded ManualIpConnection.asi base=/{sub(/.*base=/, ""); print}' "$work/out")
  [ -n "$base" ] || fail "the plug-in did not load: $(grep -E '^load' "$work/out")"
  check_blocks "$work/out" after
  declare -A site_hook=([device_ready]=hook_device_ready [input_poll]=hook_input_poll
    [frame_render]=hook_frame_render [device_reset_1]=hook_device_reset [device_reset_2]=hook_device_reset_2
    [device_reset_3]=hook_device_reset_3 [device_reset_4]=hook_device_reset_4 [device_reset_5]=hook_device_reset_5
    [ip_text_address_1]=hook_ip_text_address [ip_text_address_2]=hook_ip_text_address
    [local_address]=hook_local_address [forward_17_1]=hook_forward_17 [forward_17_2]=hook_forward_17_2
    [sku_text]=hook_sku_text [start_responder_1]=hook_start_responder [start_responder_2]=hook_start_responder)
  for site in "${!site_hook[@]}"; do
    want=$(hook_address "${site_hook[$site]}" "${base:-0}")
    [ "$want" = missing ] && fail "no symbol ${site_hook[$site]} in $asi"
    opcode=E8; [ "$site" = input_poll ] && opcode=E9
    line=$(grep -E "^site $site " "$work/out")
    [[ $line == *"bytes=$opcode "* && $line == *"target=$want" ]] || fail "site $site: $line (hook at $want)"
    case $site in input_poll|device_reset_2|forward_17_2)
      [[ $line == *"bytes=$opcode "??" "??" "??" "??" 90 "* ]] || fail "6-byte site $site not padded: $line" ;;
    esac
  done
  grep -q '^site skip_jump 0x851661 bytes=E9 64 00 00 00 E9 target=0x8516ca$' "$work/out" ||
    fail "0x851661: $(grep '^site skip_jump' "$work/out")"
  grep -qx "slot input_callback 0x8a7bac value=$(hook_address hook_input_callback "${base:-0}")" "$work/out" ||
    fail "input-callback slot: $(grep '^slot input_callback' "$work/out")"
  grep -qx "slot ui_event 0x89e39c value=$(hook_address hook_ui_event "${base:-0}")" "$work/out" ||
    fail "ui-event slot: $(grep '^slot ui_event' "$work/out")"
  grep -q '^word lobby_flag_word 0x8c7adc value=0x0$' "$work/out" || fail "data word not cleared"
  grep -q '^protection code=0x20 ' "$work/out" || fail "code protection not restored"
  grep -q '^text-found "Querying IP..." module=ManualIpConnection.asi$' "$work/out" || fail "status text missing"
  [ "$(grep -c '^checksum ' "$work/out")" -eq 2 ] && [ "$(grep '^checksum ' "$work/out" | sort -u | wc -l)" -eq 1 ] ||
    fail "thread notifications changed the image: $(grep '^checksum ' "$work/out" | tr '\n' ' ')"
  ;;
other)
  # Another mod loaded first (it recognises the build no more than the plug-in does).
  [ -f "$asi" ] || { echo "FAIL: $asi not built"; exit 1; }
  run_simulator "$work/out" --build other window "load mods\\OtherModDouble.asi" other-mod-calls checksum dump \
    "echo ==loaded==" "load ManualIpConnection.asi" checksum dump "reach skip_jump" "reach forward_17_1"
  grep -q '^loaded ManualIpConnection.asi ' "$work/out" || fail "the plug-in did not load"
  grep -qx 'other-mod-calls hooked=0 frame_render=0 device_reset=0 input_callback=0' "$work/out" ||
    fail "other mod: $(grep -E '^(load|other-mod)' "$work/out")"
  state='^(checksum|site|slot|word|global|protection) '
  diff <(sed '/^==loaded==$/q' "$work/out" | grep -E "$state") <(sed '1,/^==loaded==$/d' "$work/out" | grep -E "$state") \
    > "$work/diff" || fail "the other build was changed:"$'\n'"$(cat "$work/diff")"
  [ "$(grep -cE "$state" "$work/out")" -gt 40 ] || fail "the dump is incomplete"
  grep -q '^reach skip_jump .* result=0x1 ' "$work/out" || fail "0x851661 no longer runs the host's code"
  ;;
frames)
  # The host's frame loop with the plug-in's overlay up: every site of a frame comes back
  # balanced, the input callback runs (nothing holds it back), and the picture is drawn.
  [ -f "$asi" ] || { echo "FAIL: $asi not built"; exit 1; }
  shot="Z:$(tr '/' '\\' <<< "$work")\\shot.bmp"
  run_simulator "$work/out" window "load ManualIpConnection.asi" "reach device_ready" "frames 3" "screenshot $shot"
  grep -qx 'frames 3 stack=balanced registers=kept calls=frame_render:3,input_callback:3,input_poll:3,ui_event:3' "$work/out" ||
    fail "frames: $(grep '^frames' "$work/out")"
  grep -q '^screenshot .* written$' "$work/out" || fail "no screenshot: $(grep '^screenshot' "$work/out")"
  [ "$(convert "$work/shot.bmp" -format '%w %h' info: 2>/dev/null)" = "800 600" ] || fail "screenshot is not 800x600"
  awk -v d="$(convert "$work/shot.bmp" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null)" \
    'BEGIN { exit !(d > 0.01) }' || fail "the screenshot is one flat colour"
  ;;
sibling)
  # With the sibling input plug-in loaded first, the gate tells it on every frame whether to poll.
  [ -f "$asi" ] || { echo "FAIL: $asi not built"; exit 1; }
  run_simulator "$work/out" window "load QUIB_PadRelay.asi" "load ManualIpConnection.asi" "reach device_ready" "frames 4" sibling-calls
  grep -qE '^sibling-calls count=4 values=[01],[01],[01],[01]$' "$work/out" ||
    fail "sibling: $(grep '^sibling-calls' "$work/out")"
  grep -qx 'frames 4 stack=balanced registers=kept calls=frame_render:4,input_callback:4,input_poll:4,ui_event:4' "$work/out" ||
    fail "frames: $(grep '^frames' "$work/out")"
  ;;
dormant)
  # Device-ready before the host has its window and device: the host routine runs as before and
  # the overlay stays dormant (the gate leaves the sibling alone); the next device-ready with
  # both sets it up.
  run_simulator "$work/out" "load QUIB_PadRelay.asi" "load ManualIpConnection.asi" "reach device_ready" \
    window "frames 2" sibling-calls "reach device_ready" "frames 2" sibling-calls
  [ "$(grep -c '^reach device_ready step=1 site=0x666146 result=0xd1000001 stack=balanced registers=kept$' "$work/out")" -eq 2 ] ||
    fail "device-ready: $(grep '^reach device_ready' "$work/out")"
  [ "$(grep -c '^call device_ready this=0x950010 args=$' "$work/out")" -eq 2 ] || fail "the host routine did not run twice"
  grep -qE '^window ready .*device=0x[0-9a-f]*[1-9a-f]' "$work/out" || fail "no device: $(grep '^window' "$work/out")"
  [ "$(grep '^sibling-calls ' "$work/out" | head -n 1)" = "sibling-calls count=0 values=" ] ||
    fail "the overlay acted before its set-up: $(grep '^sibling-calls' "$work/out" | head -n 1)"
  grep '^sibling-calls ' "$work/out" | sed -n 2p | grep -qE '^sibling-calls count=2 values=[01],[01]$' ||
    fail "the overlay did not come up at the later device-ready: $(grep '^sibling-calls' "$work/out" | sed -n 2p)"
  grep -q '^frames 2 stack=balanced registers=kept calls=frame_render:2,input_callback:2,input_poll:2,ui_event:2$' "$work/out" ||
    fail "frames: $(grep '^frames' "$work/out")"
  ;;
other_mod_first|other_mod_after)
  [ -f "$asi" ] || { echo "FAIL: $asi not built"; exit 1; }
  other_mod="load mods\\OtherModDouble.asi"
  if [ "$case_name" = other_mod_first ]; then loads=("$other_mod" "load ManualIpConnection.asi")
  else loads=("load ManualIpConnection.asi" "$other_mod"); fi
  shot="Z:$(tr '/' '\\' <<< "$work")\\shot.bmp"
  resets=()
  for k in 1 2 3 4 5; do resets+=("reach device_reset_$k" other-mod-calls); done
  run_simulator_with_window "$work/out" window "${loads[@]}" other-mod-calls dump "${reach_installed[@]}" other-mod-calls \
    "echo ==resets==" "${resets[@]}" "frames 5" other-mod-calls "screenshot $shot"
  sed '/^==resets==$/q' "$work/out" > "$work/first"
  sed '1,/^==resets==$/d' "$work/out" > "$work/resets"
  base=$(awk '/^loaded ManualIpConnection.asi base=/{sub(/.*base=/, ""); print}' "$work/out")
  [ -n "$base" ] || fail "the plug-in did not load: $(grep -E '^load' "$work/out")"
  grep -q '^loaded mods.OtherModDouble.asi base=' "$work/out" || fail "the other mod did not load: $(grep -E '^load' "$work/out")"
  # Each site reaches its host routine once with the host's arguments and result, balanced.
  check_blocks "$work/first" after
  # The plug-in is in: its hooks at the sites the other mod left alone, and at the three it hooked
  # too when it came second; where the other mod came second, its hooks lead there.
  declare -A site_hook=([device_ready]=hook_device_ready [device_reset_2]=hook_device_reset_2
    [device_reset_5]=hook_device_reset_5 [local_address]=hook_local_address [forward_17_2]=hook_forward_17_2)
  for site in "${!site_hook[@]}"; do
    grep -qE "^site $site .*target=$(hook_address "${site_hook[$site]}" "${base:-0}")\$" "$work/out" ||
      fail "site $site: $(grep -E "^site $site " "$work/out")"
  done
  ours_frame=$(hook_address hook_frame_render "${base:-0}")
  ours_reset=$(hook_address hook_device_reset "${base:-0}")
  ours_input=$(hook_address hook_input_callback "${base:-0}")
  frame_line=$(grep -E '^site frame_render ' "$work/out")
  reset_line=$(grep -E '^site device_reset_1 ' "$work/out")
  input_line=$(grep -E '^slot input_callback ' "$work/out")
  if [ "$case_name" = other_mod_first ]; then
    [[ $frame_line == *"target=$ours_frame" && $reset_line == *"target=$ours_reset" &&
       $input_line == *"value=$ours_input" ]] || fail "the plug-in is not on top:"$'\n'"$frame_line"$'\n'"$reset_line"$'\n'"$input_line"
  else
    [[ $frame_line != *"target=$ours_frame" && $reset_line != *"target=$ours_reset" &&
       $input_line != *"value=$ours_input" ]] || fail "the other mod is not on top:"$'\n'"$frame_line"$'\n'"$reset_line"$'\n'"$input_line"
  fi
  # The other mod's counts, in order: after the loads; after one reach of every site; after each
  # reset site; after five frames.
  mapfile -t counts < <(sed -n 's/^other-mod-calls //p' "$work/out")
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
  # Host side: each reset site's reach ran the host's reset routine once, balanced; five frames,
  # five calls of each per-frame host routine.
  for k in 1 2 3 4 5; do
    [ "$(block "$work/resets" "device_reset_$k")" = "$(expected_block "device_reset_$k" after)" ] ||
      fail "device_reset_$k: $(block "$work/resets" "device_reset_$k")"
  done
  grep -qx 'frames 5 stack=balanced registers=kept calls=frame_render:5,input_callback:5,input_poll:5,ui_event:5' "$work/out" ||
    fail "frames: $(grep '^frames' "$work/out")"
  grep -q '^screenshot .* written$' "$work/out" || fail "no screenshot: $(grep '^screenshot' "$work/out")"
  awk -v d="$(convert "$work/shot.bmp" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null)" \
    'BEGIN { exit !(d > 0.01) }' || fail "the screenshot is one flat colour"
  echo "other mod's counts (frame_render device_reset input_callback) after loads / one reach of every site /"
  echo "reset sites 1..5 / five frames:"; printf '  %s\n' "${counts[@]}"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac

[ $failures -eq 0 ] && echo "PASS: $case_name"
[ $failures -eq 0 ]
