#!/usr/bin/env bash
# Checks the include graph of the product code (tests are left out: they may reach any layer).
#  1. Every quoted include names a file in the same folder or in a folder below it.
#  2. No files of the driver (format/ to driver/) depend on each other in a circle. A header and
#     its source count as one unit, so two source files that call each other show up as a circle
#     even though each includes only the other's header.
# Prints each offence and exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers, bottom up: each folder and the folders it may include besides itself.
declare -A BELOW=(
  [platform]=""
  [crypto]=""
  [format]="platform crypto"
  [device]="platform crypto format"
  [scsi]="platform crypto format device"
  [medium]="platform crypto format device scsi"
  [control]="platform crypto format device scsi medium"
  [driver]="platform crypto format device scsi medium control"
  [system]="platform"
  [tools]="platform crypto format device scsi medium control driver system"
  [bench]="platform crypto format device scsi medium control driver system"
  [fuzz]="platform crypto format device scsi medium control driver system tools"
)

declare -A UNPLACED=()
# The driver's own folders, whose files must not form a circle.
DRIVER_FOLDERS=" format device scsi medium control driver "

status=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
  folder=${file%%/*}
  if [ -z "${BELOW[$folder]+set}" ]; then
    [ -z "${UNPLACED[$folder]+set}" ] && echo "no layer for folder $folder/: add it to the table in ${0##*/}"
    UNPLACED[$folder]=1
    status=1
    continue
  fi
  unit=${file%.*}
  while IFS= read -r included; do
    target=${included%%/*}
    if [ "$target" = "$included" ] || [ -z "${BELOW[$target]+set}" ]; then
      continue  # a system header or a path relative to the file: not a layer
    fi
    if [ "$target" != "$folder" ] && [[ " ${BELOW[$folder]} " != *" $target "* ]]; then
      echo "include points up a layer: $file includes $included"
      status=1
    fi
    if [[ $DRIVER_FOLDERS == *" $folder "* && $DRIVER_FOLDERS == *" $target "* ]] &&
       [ "${included%.*}" != "$unit" ]; then
      echo "$unit ${included%.*}" >>"$edges"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -path ./build -prune -o -path ./tests -prune -o -path './.*' -prune -o \
           -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | LC_ALL=C sort)

if ! loop=$(tsort "$edges" 2>&1 >/dev/null); then
  echo "files depend on each other in a circle:"
  echo "$loop" | sed -n -e 's/^tsort: .*input contains a loop:$/  one circle:/p' -e 's/^tsort: /    /p'
  status=1
fi
[ $status -eq 0 ] && echo "include layers: no include points up, no circle of files"
exit $status
