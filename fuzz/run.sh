#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build/fuzz, or FUZZ_BUILD_DIR) and runs
# each for FUZZ_SECONDS seconds (default 45) from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch corpus in the build
# folder, never into the committed seeds. Fails when any target finds a
# crash, a sanitizer report, a failed check, a leak or a timeout; the input
# is kept in <build>/findings/<target>/ and the target's output in
# <build>/logs/<target>.log. Scratch files go to FUZZ_TMPDIR (default
# /dev/shm when there is one).
#
#   fuzz/run.sh                 every target
#   fuzz/run.sh pdb_fuzz ...    only these
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-45}"

all=(pdb_fuzz split_line_fuzz hex_text_fuzz device_seconds_fuzz config_readers_fuzz
  event_writer_fuzz datetime_text_fuzz netsync_fuzz serial_fuzz)
targets=("${@:-${all[@]}}")

cmake -S "$root/fuzz" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j 2

# The reader and writer targets make a file per input; in memory (and with
# no cost for flushing to disk) they run many times faster.
if [ -z "${FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  FUZZ_TMPDIR=/dev/shm
fi
export TMPDIR="${FUZZ_TMPDIR:-${TMPDIR:-/tmp}}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
failed=()
summary=()
for target in "${targets[@]}"; do
  scratch="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$scratch" "$findings" "$(dirname "$log")"
  echo "=== $target: $seconds s"
  status=0
  # The scratch corpus first: libFuzzer adds what it finds to the first folder.
  "$build/fuzzers/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$scratch" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    summary+=("$target: FINDING (exit $status) after ${runs:-?} runs; see $log and $findings/")
    tail -n 40 "$log"
  else
    summary+=("$target: ${runs:-?} runs, nothing found")
  fi
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
