#!/usr/bin/env bash
# The main job: builds the optimised tree and walks a request through the driver stack.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnwall-walkthrough
exec build/release/tools/walkthrough/tarnwall-walkthrough "$@"
