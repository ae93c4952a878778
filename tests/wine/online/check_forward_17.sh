#!/usr/bin/env bash
# hook_forward_17 (and hook_forward_17_2, the second site's) in the built plug-in must be exactly:
# store 17 over the third stack argument, then jump through orig_forward_17 (plugin_state + 28;
# orig_forward_17_2 at + 48), with no prologue touching a register.
set -u
# shellcheck source=../../lib/check.sh
source "$(dirname "$0")/../../lib/check.sh"
asi=$WINDOWS_BIN/ManualIpConnection.asi
[ -f "$asi" ] || abort "missing $asi (build the Windows tree)"
state=$(i686-w64-mingw32-nm "$asi" | awk '$3 == "_plugin_state" {print $1}')
[ -n "$state" ] || abort "no _plugin_state symbol"
for hook_offset in hook_forward_17:28 hook_forward_17_2:48; do
  hook=${hook_offset%:*} offset=${hook_offset#*:}
  slot=$(printf '0x%x' $((0x$state + offset)))
  code=$(i686-w64-mingw32-objdump -d --no-show-raw-insn "$asi" | awk -v h="<_$hook>:" '$2 == h {on = 1; next} on && NF == 0 {exit} on' |
         head -n 2 | sed 's/^ *[0-9a-f]*:[[:space:]]*//')
  want=$(printf 'movl   $0x11,0xc(%%esp)\njmp    *%s' "$slot")
  if [ "$code" = "$want" ]; then
    ok "$hook: $(tr '\n' ' ' <<< "$code")"
  else
    fail "$hook is:"$'\n'"$code"$'\n'"wanted:"$'\n'"$want"
  fi
done
check_done
