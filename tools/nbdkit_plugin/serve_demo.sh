#!/usr/bin/env bash
# Using an encrypted medium in place on Linux: serve its open view with `tarnwall serve`, attach it
# with nbdfuse, make a FAT file system and copy a file in with mtools, stop the server, then export
# the open view with the tool and find the file there (and nothing plain on the medium).
#
#   tools/nbdkit_plugin/serve_demo.sh      (TARNWALL=/path/to/tarnwall to use another build)
set -euo pipefail

top="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${TARNWALL:-$top/build/release/tools/tarnwall/tarnwall}"
skip() { printf '\n(serving over NBD is not shown: %s)\n' "$*"; exit 0; }
for program in nbdkit nbdfuse fusermount3 mkfs.fat mcopy mdir mtype; do
  command -v "$program" >/dev/null || skip "$program is not installed (scripts/setup.sh installs it)"
done
{ exec 3<>/dev/fuse; } 2>/dev/null || skip "this machine does not allow FUSE (/dev/fuse cannot be opened)"
exec 3>&-

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-serve-demo.XXXXXX")"
serve_pid=""
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  if [[ -n "$serve_pid" ]]; then kill -INT "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export MTOOLS_SKIP_CHECK=1
umask 077
printf 'demo passphrase, not a good one\n' > key.txt

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Using the medium on Linux: a fresh 16 MiB encrypted USB-stick image"
show "$tool" create -q --key-file key.txt --layout removable --size 16M stick.img

step "Serve its open view over NBD (nbdkit with the tarnwall plugin) on a Unix socket"
printf '$ %s\n' "$tool serve --key-file key.txt --socket $work/stick.sock stick.img &"
"$tool" serve --key-file key.txt --socket "$work/stick.sock" stick.img >serve.out 2>serve.err &
serve_pid=$!
for _ in $(seq 300); do grep -q "Stop with" serve.out 2>/dev/null && break; kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
grep -q "Stop with" serve.out || { cat serve.err >&2; echo "the server did not start" >&2; exit 1; }
cat serve.out

step "Attach it with nbdfuse, make a FAT file system on it and copy a file in with mtools"
mkdir mnt
nbdfuse -P fuse.pid mnt/disk "nbd+unix:///?socket=$work/stick.sock" >fuse.log 2>&1 &
for _ in $(seq 100); do [[ -s fuse.pid ]] && break; sleep 0.1; done
[[ -s fuse.pid ]] || { cat fuse.log >&2; exit 1; }
show mkfs.fat -n STICK mnt/disk
echo "Meeting notes: the launch moves to Thursday." > NOTES.TXT
show mcopy -i mnt/disk NOTES.TXT ::NOTES.TXT
show mdir -i mnt/disk ::

step "Detach, and stop the server (Ctrl-C would do the same): flushed and locked"
show fusermount3 -u mnt
fuse_pid=$(cat fuse.pid)
while kill -0 "$fuse_pid" 2>/dev/null; do sleep 0.1; done
kill -INT "$serve_pid"
wait "$serve_pid"
serve_pid=""
cat serve.err

step "Export the open view with the tool: the file is there, and the medium holds none of it in plain"
show "$tool" export -q --key-file key.txt --no-progress stick.img back.img
show mtype -i back.img ::NOTES.TXT
cmp <(mtype -i back.img ::NOTES.TXT) NOTES.TXT && echo "the file read back is byte for byte the one copied in"
if grep -q "launch moves to Thursday" stick.img; then
  echo "the encrypted image holds the plaintext: something is wrong" >&2
  exit 1
fi
echo "the encrypted image holds none of the file's text"
