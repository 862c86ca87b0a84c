#!/usr/bin/env bash
# Time and peak memory of hotsync events on an events file of a million
# events: the file a HotSync of the generated workload writes (its Button
# file names 10000 buttons). Lists it SORMEL_BENCH_RUNS times (5) in each
# form to /dev/null after one uncounted warm-up, each run measured by
# run_measured, and once the file's first thousand events, for the memory
# that does not grow with the file. Prints the median times (wall and
# processor), the events per second and the peak memory of both files;
# exits 1 when the million events take more than 4 MiB of memory beyond the
# thousand (the listing streams: its memory is bounded, whatever the file's
# length).
#
# SORMEL_BUILD_DIR names another build folder of the default preset,
# SORMEL_BENCH_WORK another work folder (removed at exit unless
# SORMEL_BENCH_KEEP=1), SORMEL_BENCH_EVENTS another number of events.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${SORMEL_BUILD_DIR:-$root/build/default}"
work="${SORMEL_BENCH_WORK:-$root/build/bench-events}"
runs="${SORMEL_BENCH_RUNS:-5}"
events="${SORMEL_BENCH_EVENTS:-1000000}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
case "$work" in /*) ;; *) work="$root/$work" ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build" --target hotsync sormel make_workload run_measured -j 2 >/dev/null

rm -rf "$work"
mkdir -p "$work"
if [ "${SORMEL_BENCH_KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$work"' EXIT
fi

"$build/bin/make_workload" "$work/big" --events "$events" >"$work/workload.txt"
(cd "$work/big" && "$build/bin/hotsync" sync --handheld handheld --profile win.ini >/dev/null)
lines=$(wc -l <"$work/big/data/Events.TXT")
bytes=$(wc -c <"$work/big/data/Events.TXT")

# The same data folder with the file's first thousand events.
mkdir -p "$work/small/data"
cp "$work/big/data/KRZ7ibut.TXT" "$work/small/data/"
head -n 1000 "$work/big/data/Events.TXT" >"$work/small/data/Events.TXT"
printf '[Sormel]\nDatabasePath=%s/small/data/sormel.mdb\n' "$work" >"$work/small/win.ini"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { awk '$2 > m { m = $2 } END { print m }' "$1"; }

# Runs hotsync events on data folder $1 in form $2, $3 counted times
# after one warm-up; the measurements go to $work/$1-$2.txt.
measure() {
  local side="$1" form="$2" count="$3" out="$work/$1-$2.txt" i
  : >"$out"
  for ((i = 0; i <= count; i++)); do
    local file="$out"
    [ "$i" -eq 0 ] && file="$work/warmup.txt"
    "$build/bin/run_measured" "$file" "$build/bin/hotsync" events --profile "$work/$side/win.ini" \
      --format "$form" >/dev/null
  done
}

echo "=== hotsync events ($runs runs each, median) ==="
echo "machine: $(nproc) CPUs, $(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')"
echo "events file: $lines events, $bytes bytes; Button file: $(wc -l <"$work/big/data/KRZ7ibut.TXT") lines"
for form in text csv json; do
  measure big "$form" "$runs"
  seconds=$(awk '{ print $1 }' "$work/big-$form.txt" | median)
  cpu=$(awk '{ print $4 + $5 }' "$work/big-$form.txt" | median)
  awk -v s="$seconds" -v c="$cpu" -v n="$lines" -v f="$form" -v p="$(peak "$work/big-$form.txt")" \
    'BEGIN { printf "%-4s %.3f s (processor %.3f s), %.0f events/s, peak memory %d KiB\n", f, s, c, n / s, p }'
done
measure small csv 1
bigPeak=$(peak "$work/big-csv.txt")
smallPeak=$(peak "$work/small-csv.txt")
echo "peak memory, csv: $bigPeak KiB for $lines events, $smallPeak KiB for 1000 (limit: 4096 KiB more)"
if [ "$bigPeak" -gt $((smallPeak + 4096)) ]; then
  echo "bench: the listing's memory grows with the file" >&2
  exit 1
fi
