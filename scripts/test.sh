#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
# This is the project's one test command; CI runs exactly this.
#
#   FUZZ_SECONDS   seconds each fuzz target runs (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "=== layers ==="
scripts/check-layers.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in default asan; do
  echo "=== preset $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    # The Debian package, made from the tree just built and tried installed.
    echo "=== package ==="
    scripts/test-package.sh build/default
  fi
done

# ThreadSanitizer maps its shadow memory at fixed places, which some kernels'
# address-space randomisation gets in the way of: a probe program tells
# whether it runs as it is, only with randomisation off, or not at all.
echo "=== preset tsan ==="
probe_dir=$(mktemp -d)
printf '#include <thread>\nint v;\nint main() { std::thread t([] { v = 1; }); t.join(); return v - 1; }\n' \
  >"$probe_dir/probe.cpp"
tsan_run=()
if ! g++ -std=c++20 -fsanitize=thread "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>"$probe_dir/log"; then
  tsan_run=(skip "the compiler cannot build a ThreadSanitizer program: $(head -n 1 "$probe_dir/log")")
elif "$probe_dir/probe" 2>"$probe_dir/log"; then
  tsan_run=()
elif setarch "$(uname -m)" -R "$probe_dir/probe" 2>/dev/null; then
  tsan_run=(setarch "$(uname -m)" -R)
  echo "tsan: ThreadSanitizer runs here only with address-space randomisation off; the tests run under setarch -R"
else
  tsan_run=(skip "a ThreadSanitizer program does not run on this machine: $(head -n 1 "$probe_dir/log")")
fi
rm -rf "$probe_dir"
if [ "${tsan_run[0]:-}" = skip ]; then
  echo "tsan: SKIPPED, ${tsan_run[1]}"
else
  cmake --preset tsan
  # The build lists each program's tests by running it, so it runs the same way.
  "${tsan_run[@]}" cmake --build --preset tsan -j "$jobs"
  "${tsan_run[@]}" ctest --preset tsan -j "$jobs"
fi

# The Windows build: the 32-bit product DLLs and their tables, and the suite
# under Wine (it reuses build/default for the native side of its comparison).
scripts/test-windows.sh

echo "=== fuzz targets ==="
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" fuzz/run.sh
