#!/usr/bin/env bash
# The plug-in must load into the game with nothing beside it: every DLL it imports has to be a
# Windows system DLL (no MinGW runtime DLLs, no third-party libraries).
set -u
asi=${1:-${WINDOWS_BIN:-}/ManualIpConnection.asi}
if [ ! -f "$asi" ]; then
  echo "SKIPPED: $asi has not been built"
  exit 77
fi
allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|wsock32|wininet|winhttp|iphlpapi|msvcrt|d3d9|dwmapi|imm32|winmm|comctl32|comdlg32|version|shlwapi|ntdll|bcrypt|crypt32|secur32|uxtheme|setupapi|dinput8|xinput1_3|xinput9_1_0)\.dll$'
imports=$(i686-w64-mingw32-objdump -p "$asi" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z')
if [ -z "$imports" ]; then
  echo "FAIL: no import table found in $asi"
  exit 1
fi
status=0
while read -r dll; do
  if [[ ! $dll =~ $allowed ]]; then
    echo "FAIL: $asi imports $dll, which is not a Windows system DLL"
    status=1
  fi
done <<< "$imports"
[ $status -eq 0 ] && echo "imports: $(echo $imports)"
exit $status
