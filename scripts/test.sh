#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
# This is the project's one test command; CI runs exactly this.
#
#   FUZZ_SECONDS   seconds each fuzz target runs (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in default asan; do
  echo "=== preset $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The Windows build: the 32-bit product DLLs and their tables, and the suite
# under Wine (it reuses build/default for the native side of its comparison).
scripts/test-windows.sh

echo "=== fuzz targets ==="
FUZZ_SECONDS="${FUZZ_SECONDS:-60}" fuzz/run.sh
