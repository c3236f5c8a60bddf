#!/usr/bin/env bash
# The main job: builds the optimised tree, then demonstrates the management tool on a fresh image
# file (tools/tarnwall/demo.sh). `scripts/run.sh --walkthrough` instead walks the management story
# through the driver stack step by step, showing what the host and the medium see.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnwall tarnwall-walkthrough
if [[ "${1:-}" == "--walkthrough" ]]; then
  exec build/release/tools/walkthrough/tarnwall-walkthrough
fi
TARNWALL="$PWD/build/release/tools/tarnwall/tarnwall" exec tools/tarnwall/demo.sh
