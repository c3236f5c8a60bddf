#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora with the project's own tools: media created by the tarnwall
# tool in every layout under the seed key (128 and 256 bits, with and without a note) give the
# medium-header and tool-image seeds; seed_writer gives the record, command and answer seeds.
#
#   fuzz/make_corpora.sh build/dev/tools/tarnwall/tarnwall build/fuzz/fuzz/seed_writer
set -euo pipefail
tool=$(realpath "$1")
writer=$(realpath "$2")
cd "$(dirname "$0")"
corpus=$PWD/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARNWALL_TEST_KDF=1:8

# The seed key of fuzz_support.cpp.
KEY256=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d98102309ef14f4
KEY128=${KEY256:0:32}

rm -rf "$corpus"
mkdir -p "$corpus/medium_header" "$corpus/tool_image"
"$writer" "$corpus"

# layout, image size, kind byte of the medium target, data-start sector, size choice of the
# image target (see the targets' input descriptions).
while read -r layout size kind start choice; do
  for bits in 128 256; do
    for note in none set; do
      key=$KEY256
      [ "$bits" = 128 ] && key=$KEY128
      image=$work/$layout-$bits-$note.img
      "$tool" create "$image" --layout "$layout" --size "$size" --key-hex "$key" -q </dev/null
      [ "$note" = set ] && "$tool" note set "$image" "a note for the fuzzer" -q </dev/null
      # Some data in the open view, as a used medium has.
      head -c 4096 /dev/zero | tr '\0' 'D' >"$work/data"
      "$tool" write "$image" --lba 40 -i "$work/data" --key-hex "$key" -q </dev/null
      name=$layout-$bits-$note
      {
        printf "\\x$(printf %02x "$kind")"
        dd if="$image" bs=512 count=1 status=none
        dd if="$image" bs=512 skip="$start" count=1 status=none
        # Completion mode, note length 256, then: read 0 (4 blocks), write 40, read 40, note read.
        printf '\x00\x00\x01\x00\x00\x00\x03\x01\x28\x00\x00\x00\x28\x00\x00\x04\x00\x00\x00\x00\x01'
      } >"$corpus/medium_header/$name"
      {
        printf "\\x$(printf %02x "$choice")"
        dd if="$image" bs=1024 count=64 status=none
      } >"$corpus/tool_image/$name"
    done
  done
done <<'EOF'
disk 1M 0 2 4
removable 1M 1 8 4
floppy 1440K 2 4 3
EOF
echo "corpora written to $corpus"
