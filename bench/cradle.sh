#!/usr/bin/env bash
# Measures a HotSync with a handheld in its cradle against the floor a real
# cable sets: hotsync sync --port and hotsync handheld --port on the two ends
# of line_relay (built here), which carries the bytes between two
# pseudo-terminals no faster than a serial line of SORMEL_BENCH_BPS bit/s
# (115200). The handheld is a generated one of SORMEL_BENCH_EVENTS events
# (20000); the serial stack (SLP, PADP, CMP) runs on the line.
#
# Timed is the handheld's whole process, from its wakeup to the end of the
# sync; the floor is the time the bytes the HotSync moved, both ways, take
# on the line (ten bit times a byte; a HotSync takes turns, so the two
# directions add up). Prints SORMEL_BENCH_RUNS (3) runs, their median, the
# ratio, and the bytes moved. No target is enforced: aim for at most 1.2.
#
# SORMEL_BUILD_DIR names another build folder of the default preset,
# SORMEL_BENCH_WORK another work folder (removed at exit unless
# SORMEL_BENCH_KEEP=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${SORMEL_BUILD_DIR:-$root/build/default}"
work="${SORMEL_BENCH_WORK:-$root/build/bench-cradle}"
runs="${SORMEL_BENCH_RUNS:-3}"
events="${SORMEL_BENCH_EVENTS:-20000}"
bps="${SORMEL_BENCH_BPS:-115200}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
case "$work" in /*) ;; *) work="$root/$work" ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build" --target hotsync sormel make_workload run_measured line_relay -j 2

rm -rf "$work"
mkdir -p "$work"
relay=""
desktop=""
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null || true
  [ -n "$desktop" ] && kill "$desktop" 2>/dev/null || true
  if [ "${SORMEL_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

"$build/bin/make_workload" "$work/pristine" --events "$events" >"$work/workload.txt"
lines=$(awk '$1 == "event_lines" { print $2 }' "$work/workload.txt")
events_file="$work/pristine/data/Events.TXT"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/cradle.txt"
: >"$work/line.txt"
for ((i = 1; i <= runs; i++)); do
  rm -rf "$work/run" "$events_file" "$work/ready"
  mkdir "$work/run"
  cp -R "$work/pristine/handheld" "$work/run/handheld"
  "$build/bin/line_relay" "$bps" "$work/ready" >"$work/relay.out" &
  relay=$!
  for ((w = 0; w < 500; w++)); do
    [ -f "$work/ready" ] && break
    sleep 0.01
  done
  deskEnd=$(awk '$1 == "desktop" { print $2 }' "$work/ready")
  handEnd=$(awk '$1 == "handheld" { print $2 }' "$work/ready")
  (cd "$work/run" && exec "$build/bin/hotsync" sync --port "$deskEnd" --speed "$bps" \
    --timeout 120 --profile ../pristine/win.ini >sync.out 2>&1) &
  desktop=$!
  for ((w = 0; w < 500; w++)); do
    grep -q '^waiting: ' "$work/run/sync.out" 2>/dev/null && break
    sleep 0.01
  done
  (cd "$work/run" && "$build/bin/run_measured" "$work/cradle.txt" "$build/bin/hotsync" handheld \
    --port "$handEnd" --speed "$bps" --handheld handheld --timeout 120 >/dev/null)
  wait "$desktop" || { echo "bench: the cradle HotSync failed" >&2; cat "$work/run/sync.out" >&2; exit 1; }
  desktop=""
  kill "$relay"
  wait "$relay" || true
  relay=""
  awk '$1 == "line_seconds" { print $2 }' "$work/relay.out" >>"$work/line.txt"
  moved=$(awk '$1 ~ /_bytes$/ { s += $2 } END { print s }' "$work/relay.out")
  got=$(wc -l <"$events_file")
  if [ "$got" -ne "$lines" ]; then
    echo "bench: the cradle HotSync wrote $got event lines, the workload holds $lines" >&2
    exit 1
  fi
done

cradle=$(awk '{ print $1 }' "$work/cradle.txt" | median)
line=$(median <"$work/line.txt")
echo "=== Cradle HotSync at $bps bit/s ($runs runs, median) ==="
echo "workload: $lines events in $(awk '$1 == "event_records" { print $2 }' "$work/workload.txt") Event records"
echo "cradle runs (s): $(awk '{ printf "%s ", $1 }' "$work/cradle.txt")"
echo "bytes on the line: $moved ($(cat "$work/relay.out" | tr '\n' ' '))"
awk -v c="$cradle" -v l="$line" 'BEGIN { printf "cradle HotSync %.3f s, the line floor %.3f s, ratio %.2f (aim: at most 1.20)\n", c, l, c / l }'
