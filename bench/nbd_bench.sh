#!/usr/bin/env bash
# Served-medium throughput: nbdcopy reading the open view served by the tarnwall plugin into a null
# sink, and writing a plain image into it, beside nbdkit's own file plugin serving a plain image of
# the same size, for each AES backend and request size. Prints MB/s (median of the runs) and the
# ratio tarnwall / file for each case.
#
#   bench/nbd_bench.sh [SIZE_MIB] [RUNS]      (default 256 MiB, 3 runs; builds the release preset)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-256}"
runs="${2:-3}"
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

# Seconds one command takes, as the median of $runs runs.
median_seconds() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

rate() { awk -v bytes="$view_bytes" -v seconds="$1" 'BEGIN { printf "%.1f", bytes / seconds / 1e6 }'; }

printf '%-9s %-8s %-6s %12s %12s %7s\n' backend request way "tarnwall MB/s" "file MB/s" ratio
# "hardware": the widest AES instructions the processor has; "portable": no AES instructions.
for backend in hardware portable; do
  for request in 65536 1048576; do
    served=(nbdkit "$plugin" "$work/medium.img" key-hex="$key")
    plain=(nbdkit file "$work/plain.img")
    if [[ $backend == portable ]]; then export TARNWALL_AES_BACKEND=portable; else unset TARNWALL_AES_BACKEND; fi
    read_t=$(median_seconds nbdcopy --request-size="$request" -- [ "${served[@]}" ] null:)
    read_f=$(median_seconds nbdcopy --request-size="$request" -- [ "${plain[@]}" ] null:)
    write_t=$(median_seconds nbdcopy --request-size="$request" -- "$work/source.img" [ "${served[@]}" ])
    write_f=$(median_seconds nbdcopy --request-size="$request" -- "$work/source.img" [ "${plain[@]}" ])
    for way in read write; do
      t_var="${way}_t"; f_var="${way}_f"
      t_rate=$(rate "${!t_var}"); f_rate=$(rate "${!f_var}")
      printf '%-9s %-8s %-6s %12s %12s %7s\n' "$backend" "$((request / 1024))K" "$way" "$t_rate" "$f_rate" \
        "$(awk -v t="$t_rate" -v f="$f_rate" 'BEGIN { printf "%.2f", t / f }')"
    done
  done
done
echo "($((view_bytes / 1048576)) MiB view, median of $runs runs, nbdcopy's default connections and threads)"
