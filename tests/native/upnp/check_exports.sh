#!/usr/bin/env bash
# Checks that a Windows binary of the Windows build exports every member of UPNPNAT.
#   check_exports.sh FILE_IN_WINDOWS_BIN   (exits 77, skipped, when the file is not built)
set -uo pipefail
file="${WINDOWS_BIN:?}/$1"
[ -f "$file" ] || { echo "SKIP: $file is not built"; exit 77; }
# shellcheck source=../../lib/check.sh
source "$(dirname "$0")/../../lib/check.sh"
exports=$(i686-w64-mingw32-objdump -p "$file" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
# Itanium names as MinGW's g++ gives them (the export table drops the leading underscore).
members=(
  "_ZN7UPNPNATC1Ev"                    # UPNPNAT()
  "_ZN7UPNPNATC1ERKS_"                 # copy constructor
  "_ZN7UPNPNATC1EOS_"                  # move constructor
  "_ZN7UPNPNATaSERKS_"                 # copy assignment
  "_ZN7UPNPNATaSEOS_"                  # move assignment
  "_ZN7UPNPNATD1Ev"                    # ~UPNPNAT()
  "_ZN7UPNPNAT4initEii"
  "_ZN7UPNPNAT9discoveryEv"
  "_ZN7UPNPNAT16add_port_mappingEPKcS1_ttS1_j"
  "_ZN7UPNPNAT16del_port_mappingEtPKc"
  "_ZN7UPNPNAT14get_last_errorEv"
  "_ZN7UPNPNAT11tcp_connectEPKct"
  "_ZN7UPNPNAT15get_descriptionEv"
  "_ZN7UPNPNAT18parser_descriptionEv"
)
for name in "${members[@]}"; do
  grep -qE "[[:space:]]_?${name}\$" <<<"$exports" || fail "not exported by $file: $name"
done
[ "$(check_failures)" = 0 ] && ok "all ${#members[@]} members of UPNPNAT exported by $file"
check_done
