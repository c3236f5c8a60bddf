#!/usr/bin/env bash
# The whole test suite: a plain debug build, then AddressSanitizer + UndefinedBehaviorSanitizer,
# then ThreadSanitizer over the tests labelled "concurrency".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in dev asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "All test runs passed."
