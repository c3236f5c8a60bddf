#!/usr/bin/env bash
# The main job: builds the optimised tree, then demonstrates the management tool on a fresh image
# file (tools/tarnwall/demo.sh), then uses a medium in place over NBD where the machine allows it
# (tools/nbdkit_plugin/serve_demo.sh). `scripts/run.sh --walkthrough` instead walks the management story
# through the driver stack step by step, showing what the host and the medium see.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnwall tarnwall-walkthrough nbdkit-tarnwall-plugin
if [[ "${1:-}" == "--walkthrough" ]]; then
  exec build/release/tools/walkthrough/tarnwall-walkthrough
fi
export TARNWALL="$PWD/build/release/tools/tarnwall/tarnwall"
tools/tarnwall/demo.sh
exec tools/nbdkit_plugin/serve_demo.sh
