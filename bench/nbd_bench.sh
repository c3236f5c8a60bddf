#!/usr/bin/env bash
# Served-medium throughput: nbdcopy reading the open view served by the tarnwall plugin into a null
# sink, and writing a plain image into it, beside nbdkit's own file plugin serving a plain image of
# the same size, for each AES backend and request size. Each nbdkit is started by nbdcopy for the
# copy and stopped after it, so its start and its stop (for the plugin: locking the medium and
# flushing the image) are part of the time.
#
# The two servers run in turn, pair by pair (tarnwall, file, tarnwall, file, ...), after one warm-up
# pair, so a machine whose speed drifts still compares like with like. Printed per case: MB/s of
# each (median over the pairs) and the median of the pairs' ratios tarnwall/file (1.00 = as fast).
#
# Ways:
#   read         nbdcopy from the server to null:
#   write        nbdcopy from the plain image to the server, nbdcopy's default (no flush): the
#                plugin still flushes the image when it stops, the file plugin leaves its writes
#                in the page cache
#   write+flush  the same with nbdcopy --flush: both end with the data on stable storage
#
#   bench/nbd_bench.sh [SIZE_MIB] [PAIRS]     (default 1024 MiB, 5 pairs; builds the release preset)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-1024}"
pairs="${2:-5}"
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release --target tarnwall nbdkit-tarnwall-plugin >/dev/null
tool="$top/build/release/tools/tarnwall/tarnwall"
plugin="$top/build/release/tools/nbdkit_plugin/nbdkit-tarnwall-plugin.so"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-nbd-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$tool" create -q --key-hex "$key" --layout removable --size "${size_mib}M" "$work/medium.img" >/dev/null
view_bytes=$(nbdinfo --size -- [ nbdkit "$plugin" "$work/medium.img" key-hex="$key" ])
head -c "$view_bytes" /dev/urandom >"$work/source.img"
cp "$work/source.img" "$work/plain.img"
# The medium's data area written once, so no case pays for allocating the image's blocks.
nbdcopy -- "$work/source.img" [ nbdkit "$plugin" "$work/medium.img" key-hex="$key" ]

# Seconds the command takes, with 9 decimals.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.9f\n", b - a }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
rate() { awk -v bytes="$view_bytes" -v seconds="$1" 'BEGIN { printf "%.1f", bytes / seconds / 1e6 }'; }

# nbdcopy arguments for a way, with the server given as words after "--" in "$@".
copy_command() {
  local way="$1" request="$2"
  shift 2
  case "$way" in
    read) echo nbdcopy --request-size="$request" -- [ "$@" ] null: ;;
    write) echo nbdcopy --request-size="$request" -- "$work/source.img" [ "$@" ] ;;
    write+flush) echo nbdcopy --flush --request-size="$request" -- "$work/source.img" [ "$@" ] ;;
  esac
}

printf '%-18s %-8s %-12s %14s %10s %7s\n' backend request way "tarnwall MB/s" "file MB/s" ratio
# "hardware": the widest AES instructions the processor has; "portable": no AES instructions.
for backend in hardware portable; do
  if [[ $backend == portable ]]; then aes=portable; else aes=""; fi
  chosen=$(TARNWALL_AES_BACKEND="$aes" nbdkit "$plugin" --dump-plugin | sed -n 's/^tarnwall_aes=//p')
  for request in 65536 1048576; do
    for way in read write write+flush; do
      # Words without spaces (the work directory is mktemp's), so plain word splitting is exact.
      read -r -a served <<<"$(copy_command "$way" "$request" nbdkit "$plugin" "$work/medium.img" key-hex="$key")"
      read -r -a plain <<<"$(copy_command "$way" "$request" nbdkit file "$work/plain.img")"
      tarnwall_times=() file_times=() ratios=()
      for ((pair = 0; pair <= pairs; pair++)); do
        t=$(TARNWALL_AES_BACKEND="$aes" seconds "${served[@]}")
        f=$(seconds "${plain[@]}")
        ((pair == 0)) && continue  # the warm-up pair
        tarnwall_times+=("$t") file_times+=("$f")
        ratios+=("$(awk -v t="$t" -v f="$f" 'BEGIN { printf "%.4f", f / t }')")
      done
      t=$(printf '%s\n' "${tarnwall_times[@]}" | median)
      f=$(printf '%s\n' "${file_times[@]}" | median)
      ratio=$(printf '%s\n' "${ratios[@]}" | median)
      printf '%-18s %-8s %-12s %14s %10s %7.2f\n' "$backend($chosen)" "$((request / 1024))K" "$way" \
        "$(rate "$t")" "$(rate "$f")" "$ratio"
    done
  done
done
echo "($((view_bytes / 1048576)) MiB view, $pairs pairs after a warm-up pair, medians; nbdcopy's default connections and threads)"
