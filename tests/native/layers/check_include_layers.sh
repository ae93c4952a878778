#!/usr/bin/env bash
# Checks that every folder of src/ includes only its own headers and those of the folders
# below it, so that no lower layer reaches up and no two folders include each other:
#   xml, net  <  upnp, pcp_natpmp  <  port_mapping  <  online  <  overlay;  core < online, overlay
# and that no production code (src/ and the further folders named) includes the tests' inspector
# of UPNPNAT's private members.
#   check_include_layers.sh SRC_DIR [OTHER_PRODUCTION_DIR...]
set -uo pipefail
src=${1:?usage: check_include_layers.sh SRC_DIR [OTHER_PRODUCTION_DIR...]}
shift
declare -A allowed=(
  [xml]="xml"
  [net]="net"
  [upnp]="upnp net xml"
  [pcp_natpmp]="pcp_natpmp net"
  [port_mapping]="port_mapping upnp pcp_natpmp net xml"
  [core]="core"
  [online]="online port_mapping net core"
  [overlay]="overlay online core"
)
violations=0
for folder in "$src"/*/; do
  layer=$(basename "$folder")
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "no layer rule for src/$layer"; violations=$((violations + 1)); continue
  fi
  # Every project include: "folder/...", with the file and line it is on.
  while IFS=: read -r file line text; do
    included=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_0-9]*\)\/.*/\1/p' <<<"$text")
    [ -n "$included" ] || continue
    [ -d "$src/$included" ] || continue  # not a project folder (a third-party header)
    if ! grep -qw -- "$included" <<<"${allowed[$layer]}"; then
      echo "${file#"$src"/}:$line includes $included/, above src/$layer"
      violations=$((violations + 1))
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" --include='*.h' --include='*.cpp')
done
while IFS= read -r hit; do
  echo "$hit: the tests' inspector in production code (use upnp/upnpnat_access.h)"
  violations=$((violations + 1))
done < <(grep -rnE '#[[:space:]]*include[[:space:]]*"upnp/upnpnat_inspector\.h"' "$src" "$@" --include='*.h' --include='*.cpp')
[ "$violations" -eq 0 ] || { echo "$violations include(s) against the layers"; exit 1; }
echo "every include of $src keeps to the layers"
