#!/usr/bin/env bash
# A short tour of tarnwall on an image file: prepare an encrypted USB-stick image with a passphrase
# read from a pipe, look at it, move a small FAT file system in and out, and read the plain
# README.TXT that any system sees on the locked medium.
#
#   tools/tarnwall/demo.sh              (uses build/release/tools/tarnwall/tarnwall, built if missing)
#   TARNWALL=/path/to/tarnwall tools/tarnwall/demo.sh
set -euo pipefail

top="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${TARNWALL:-$top/build/release/tools/tarnwall/tarnwall}"
if [[ ! -x "$tool" ]]; then
  echo "building tarnwall (release preset) ..."
  (cd "$top" && cmake --preset release >/dev/null && cmake --build --preset release --target tarnwall >/dev/null)
fi
for program in mkfs.fat mcopy mdir mtype cmp; do
  command -v "$program" >/dev/null || { echo "demo.sh needs $program (dosfstools, mtools)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export MTOOLS_SKIP_CHECK=1
passphrase="demo passphrase, not a good one"

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Prepare a fresh 16 MiB image as an encrypted USB stick (passphrase from a pipe)"
printf '%s\n' "$passphrase" | show "$tool" create --passphrase-fd 0 --layout removable --size 16M stick.img

step "What the medium says about itself without a key"
show "$tool" info stick.img

step "The same with the key (and --verbose): key size, the usable size, the driver's identifiers"
printf '%s\n' "$passphrase" | show "$tool" info --verbose --passphrase-fd 0 stick.img

step "A small FAT file system in a plain image, the size of the open view (16 MiB less 8 sectors)"
show mkfs.fat -C -n DEMO plain.img $(( (16 * 1024 * 1024 - 8 * 512) / 1024 ))
echo "Meeting notes: the launch moves to Thursday." > NOTES.TXT
show mcopy -i plain.img NOTES.TXT ::NOTES.TXT
show mdir -i plain.img ::

step "Import it into the encrypted image, then export the open view back"
printf '%s\n' "$passphrase" | show "$tool" import --passphrase-fd 0 --no-progress plain.img stick.img
printf '%s\n' "$passphrase" | show "$tool" export --passphrase-fd 0 --no-progress stick.img back.img
show cmp plain.img back.img && echo "the exported image is byte for byte the imported one"
if grep -q "launch moves to Thursday" stick.img; then
  echo "the encrypted image holds the plaintext: something is wrong" >&2
  exit 1
fi
echo "the encrypted image holds none of the file's text"

step "A wrong passphrase changes nothing"
printf 'not the passphrase\n' | "$tool" check --passphrase-fd 0 stick.img || echo "(exit code $?)"

step "What a system without the driver sees on the locked medium: one plain README"
show mdir -i stick.img ::
show mtype -i stick.img ::README.TXT
