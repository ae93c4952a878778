#!/usr/bin/env bash
# The plug-in must load into the game with nothing beside it: every DLL it imports has to be a
# Windows system DLL (no MinGW runtime DLLs, no third-party libraries).
set -u
asi=${1:-${WINDOWS_BIN:-}/ManualIpConnection.asi}
if [ ! -f "$asi" ]; then
  echo "SKIPPED: $asi has not been built"
  exit 77
fi
# shellcheck source=../../lib/check.sh
source "$(dirname "$0")/../../lib/check.sh"
allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|wsock32|wininet|winhttp|iphlpapi|msvcrt|d3d9|dwmapi|imm32|winmm|comctl32|comdlg32|version|shlwapi|ntdll|bcrypt|crypt32|secur32|uxtheme|setupapi|dinput8|xinput1_3|xinput9_1_0)\.dll$'
imports=$(i686-w64-mingw32-objdump -p "$asi" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || abort "no import table found in $asi"
while read -r dll; do
  [[ $dll =~ $allowed ]] || fail "$asi imports $dll, which is not a Windows system DLL"
done <<< "$imports"
[ "$(check_failures)" = 0 ] && ok "imports: $(echo $imports)"
check_done
