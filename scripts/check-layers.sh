#!/usr/bin/env bash
# Fails when a source file includes a file of a folder above its own.
#
# The floors, lowest first. The core's folders form one chain; each front is a
# chain of its own that stands on the whole core. A file may include files of
# its own folder and of the folders before it in its chain (fronts: and any
# core folder). The core includes no Qt.
core="pattern storage run net collect publish demo"
fronts=(
  "widgets editors gui"   # the window: shared Qt helpers, the editors, the main window
  "console cli"           # the headless program and its console in the browser
  "render"                # kestrin-render, the page renderer (Chromium over the DevTools protocol)
)
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed
below=""
for folder in $core; do
  below="$below $folder"
  allowed[$folder]="$below"
done
for chain in "${fronts[@]}"; do
  below="$core"
  for folder in $chain; do
    below="$below $folder"
    allowed[$folder]="$below"
  done
done

status=0
for folder in */; do
  folder=${folder%/}
  if [[ -z "${allowed[$folder]:-}" ]]; then
    echo "check-layers: src/$folder is on no floor: add it to scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    target_folder=${target%%/*}
    if [[ " ${allowed[$folder]} " != *" $target_folder "* ]]; then
      echo "check-layers: $file:$line includes $target (src/$target_folder stands above src/$folder)" >&2
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z_]+/[^"]+"' "$folder" | sed -E 's/:#include "/:/; s/"$//')
  if [[ " $core " == *" $folder "* ]] && grep -rnE '^#include <Q[A-Za-z]*>' "$folder" >&2; then
    echo "check-layers: src/$folder is core and includes Qt (above)" >&2
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "check-layers: every include runs down the floors"
exit $status
