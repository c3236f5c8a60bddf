#!/usr/bin/env bash
# Pulls the plug on the tarnwall tool at every write it makes to an image file (and to rekey's
# journal beside it), for each of its operations that write (create, note set, erase, import,
# write, rekey), whole and torn (after its first sector, half-way, before its last sector), then
# judges the image with the tool itself: the old medium or the new one for the operations that
# change the header, and for block data every block either as it was or as the operation meant to
# write it. A cut rekey must be refused by other commands while its journal is there, and finish
# when run again. Prints one table row per operation; fails on any other outcome.
#
#   tool_power_cut.sh TARNWALL_BINARY CUT_WRITES_PRELOAD_LIBRARY
set -u
tool=$(realpath "$1")
preload=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TARNWALL_TEST_KDF=1:8  # fast key derivation: the keys here are given as hex anyway

KEY_A=000102030405060708090a0b0c0d0e0f
KEY_B=f0e1d2c3b4a5968778695a4b3c2d1e0f
OLD_NOTE="the note before"
NEW_NOTE="the note after the operation"
failed=0

tw() { "$tool" "$@" </dev/null >/dev/null 2>&1; }

# Lists the 512-byte blocks in which two files differ.
differing_blocks() { cmp -l "$1" "$2" 2>/dev/null | awk '{ print int(($1 - 1) / 512) }' | sort -u; }

# The old medium every cut starts from: created under KEY_A, a note, data in its open view.
tw create old.img --layout removable --size 1M --key-hex "$KEY_A" || { echo "cannot create the old medium"; exit 1; }
tw note set old.img "$OLD_NOTE"
# create starts from a plain image (the tool prepares no medium over an encrypted one).
head -c 1048576 /dev/zero | tr '\0' 'P' >plain.img
tw export old.img old.view --no-progress --key-hex "$KEY_A" || { echo "cannot export the old medium"; exit 1; }
# New content for every byte of the open view, and 64 KiB of blocks for a write.
tr '\000-\377' '\200-\377\000-\177' <old.view >new.view
head -c 65536 new.view >blocks.bin
WRITE_LBA=100

run_operation() {  # operation image
  case $1 in
    create) "$tool" create "$2" --layout removable --key-hex "$KEY_B" --batch ;;
    note) "$tool" note set "$2" "$NEW_NOTE" ;;
    erase) "$tool" erase "$2" --key-hex "$KEY_A" ;;
    import) "$tool" import new.view "$2" --no-progress --key-hex "$KEY_A" ;;
    write) "$tool" write "$2" --lba "$WRITE_LBA" -i blocks.bin --key-hex "$KEY_A" ;;
    rekey) "$tool" rekey "$2" --key-hex "$KEY_A" --new-key-hex "$KEY_B" --no-progress --batch ;;
  esac </dev/null >/dev/null 2>&1
}

# What the operation meant the open view to become.
intended_view() {  # operation -> file name
  case $1 in
    import) echo new.view ;;
    write)
      cp old.view intended.view
      dd if=blocks.bin of=intended.view bs=512 seek="$WRITE_LBA" conv=notrunc status=none
      echo intended.view ;;
    *) echo old.view ;;
  esac
}

# A rekey cut anywhere: with its journal left, every other command refuses the medium and the same
# rekey run again finishes it; then the medium opens with one key (the new one once resumed), its
# note and its whole open view as they were.
judge_rekey() {  # image -> outcome
  local image=$1 resumed="" key state
  if [ -e "$image.tarnwall-rekey" ]; then
    "$tool" check "$image" --key-hex "$KEY_A" </dev/null >/dev/null 2>&1
    [ $? -eq 6 ] || { echo "BROKEN:half-rekeyed-medium-not-refused"; return; }
    run_operation rekey "$image" || { echo "BROKEN:resume-failed"; return; }
    [ -e "$image.tarnwall-rekey" ] && { echo "BROKEN:journal-left-after-resume"; return; }
    resumed="resumed "
  fi
  if "$tool" check "$image" --key-hex "$KEY_B" </dev/null >/dev/null 2>&1; then
    key=$KEY_B state=new
  elif [ -z "$resumed" ] && "$tool" check "$image" --key-hex "$KEY_A" </dev/null >/dev/null 2>&1; then
    key=$KEY_A state=old
  else
    echo "BROKEN:neither-key-opens"; return
  fi
  [ "$("$tool" note get "$image" 2>/dev/null)" = "$OLD_NOTE" ] || { echo "BROKEN:note-lost"; return; }
  rm -f cut.view
  tw export "$image" cut.view --no-progress --key-hex "$key" || { echo "BROKEN:export-fails"; return; }
  cmp -s cut.view old.view || { echo "BROKEN:data-changed"; return; }
  echo "$resumed$state"
}

judge() {  # operation image -> outcome
  local operation=$1 image=$2
  if [ "$operation" = rekey ]; then judge_rekey "$image"; return; fi
  if [ "$operation" = create ]; then
    if "$tool" check "$image" --key-hex "$KEY_B" </dev/null >/dev/null 2>&1; then echo new; return; fi
    if cmp -s "$image" plain.img; then echo old; return; fi
    echo "BROKEN:neither-plain-nor-new"; return
  fi
  if "$tool" check "$image" --key-hex "$KEY_A" </dev/null >/dev/null 2>&1; then
    local note
    note=$("$tool" note get "$image" 2>/dev/null)
    rm -f cut.view
    tw export "$image" cut.view --no-progress --key-hex "$KEY_A" || { echo "BROKEN:old-key-opens-export-fails"; return; }
    local intended
    intended=$(intended_view "$operation")
    if [ -n "$(comm -12 <(differing_blocks cut.view old.view) <(differing_blocks cut.view "$intended"))" ]; then
      echo "BROKEN:blocks-neither-old-nor-new"; return
    fi
    if [ "$note" = "$NEW_NOTE" ] && [ "$operation" = note ]; then echo new; return; fi
    [ "$note" = "$OLD_NOTE" ] || { echo "BROKEN:note-is-'$note'"; return; }
    if [ "$operation" = import ] || [ "$operation" = write ]; then
      if cmp -s cut.view old.view; then echo old; elif cmp -s cut.view "$intended"; then echo new; else echo "old/new-blocks"; fi
    else
      if cmp -s cut.view old.view; then echo old; else echo "BROKEN:old-key-opens-data-changed"; fi
    fi
    return
  fi
  if [ "$operation" = erase ] && "$tool" info "$image" </dev/null 2>/dev/null | grep -q "not encrypted"; then
    echo erased; return
  fi
  echo "BROKEN:neither-key-opens"
}

echo "| operation | layout | writes | cuts | outcomes |"
echo "|---|---|---|---|---|"
for operation in create note erase import write rekey; do
  start=old.img
  [ "$operation" = create ] && start=plain.img
  cp "$start" count.img
  rm -f count.img.tarnwall-rekey*
  rm -f writes.log
  LD_PRELOAD=$preload TARNWALL_CUT_PATH=count.img TARNWALL_CUT_LOG=writes.log run_operation "$operation" count.img
  mapfile -t lengths <writes.log 2>/dev/null || lengths=()
  declare -A outcomes=()
  cuts=0
  for ((n = 1; n <= ${#lengths[@]}; n++)); do
    length=${lengths[n - 1]}
    # Bytes of the cut write that persist: none, or a torn prefix shorter than the write.
    torn_points=$(printf '%s\n' 0 512 $((length / 1024 * 512)) $((length - 512)) |
      awk -v whole="$length" '$1 == 0 || ($1 > 0 && $1 < whole)' | sort -nu)
    for torn in $torn_points; do
      cp "$start" cut.img
      rm -f cut.img.tarnwall-rekey*
      LD_PRELOAD=$preload TARNWALL_CUT_PATH=cut.img TARNWALL_CUT_AT=$n TARNWALL_CUT_TORN=$torn \
        run_operation "$operation" cut.img
      code=$?
      if [ "$code" -ne 86 ]; then
        outcome="BROKEN:not-cut(exit-$code)"
      else
        outcome=$(judge "$operation" cut.img)
      fi
      case $outcome in BROKEN*)
        echo "$operation cut at write $n ($torn bytes of it kept): $outcome" >&2
        failed=1 ;;
      esac
      outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
      cuts=$((cuts + 1))
    done
  done
  summary=""
  for key in "${!outcomes[@]}"; do summary+="${summary:+, }$key ${outcomes[$key]}"; done
  echo "| $operation | removable | ${#lengths[@]} | $cuts | $summary |"
  [ "${#lengths[@]}" -gt 0 ] || { echo "$operation made no writes to count" >&2; failed=1; }
  unset outcomes
done
exit $failed
