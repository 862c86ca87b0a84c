#!/usr/bin/env bash
# Measures the conduit: a whole HotSync of a full handheld against the cost of
# the same disk work done by plain tools, then the micro-benchmarks.
#
# Builds the default preset, generates the workload (an Event database of
# about a million events in full records, the Clock, Button, Update and
# Preferences files of 1000, 10000, 1000 and 100 lines, a profile), then
# alternates, after one uncounted warm-up of each, SORMEL_BENCH_RUNS times
# (15):
#   hotsync  hotsync sync --handheld DIR --profile FILE on a fresh copy of the
#            handheld, the event file removed first;
#   floor    cat of the input .pdb and text files to /dev/null, then dd of the
#            event file the HotSync produced to a new file with a flush to
#            disk (conv=fsync).
# Each run starts after a sync, so that no earlier run's dirty pages are
# written during it. run_measured (built here) takes the wall-clock time,
# peak memory, processor time and page faults of each run. Prints the median times, their ratio and the HotSync's
# peak memory against the Event database's size plus 32 MiB; exits 1 when
# either target is missed. The work folder (about 110 MB) is removed at exit
# unless SORMEL_BENCH_KEEP=1.
#
# Then, unless SORMEL_BENCH_NETWORK=0, the same HotSync a third as many
# times over the network (loopback), for a line beside the folder HotSync,
# and against the floor a TCP round trip sets: its turns (recorded by
# ping_pong, built here) played again as plain bytes between two threads.
#
# SORMEL_BUILD_DIR names another build folder of the default preset,
# SORMEL_BENCH_WORK another work folder, SORMEL_BENCH_EVENTS another number
# of events; SORMEL_BENCH_MICRO=0 skips the micro-benchmarks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${SORMEL_BUILD_DIR:-$root/build/default}"
work="${SORMEL_BENCH_WORK:-$root/build/bench-work}"
runs="${SORMEL_BENCH_RUNS:-15}"
events="${SORMEL_BENCH_EVENTS:-1000000}"
# Relative folders are taken from the repository's root.
case "$build" in /*) ;; *) build="$root/$build" ;; esac
case "$work" in /*) ;; *) work="$root/$work" ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build" --target hotsync sormel make_workload run_measured sormel_bench ping_pong -j 2

rm -rf "$work"
mkdir -p "$work"
if [ "${SORMEL_BENCH_KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$work"' EXIT
fi

"$build/bin/make_workload" "$work/pristine" --events "$events" >"$work/workload.txt"
lines=$(awk '$1 == "event_lines" { print $2 }' "$work/workload.txt")
dbBytes=$(awk '$1 == "event_database_bytes" { print $2 }' "$work/workload.txt")
events_file="$work/pristine/data/Events.TXT"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/hotsync.txt"
: >"$work/floor.txt"
# Run 0 is a warm-up of both, not counted: the first runs after the
# workload is written meet a colder system than the rest.
for ((i = 0; i <= runs; i++)); do
  hs="$work/hotsync.txt" fl="$work/floor.txt"
  if [ "$i" -eq 0 ]; then hs="$work/warmup.txt" fl="$work/warmup.txt"; fi
  rm -rf "$work/run" "$events_file" "$work/floor.out"
  mkdir "$work/run"
  cp -R "$work/pristine/handheld" "$work/run/handheld"
  sync
  (cd "$work/run" && "$build/bin/run_measured" "$hs" \
    "$build/bin/hotsync" sync --handheld handheld --profile ../pristine/win.ini >/dev/null)
  got=$(wc -l <"$events_file")
  if [ "$got" -ne "$lines" ]; then
    echo "bench: the HotSync wrote $got event lines, the workload holds $lines" >&2
    exit 1
  fi

  sync
  "$build/bin/run_measured" "$fl" sh -c \
    'cat "$1"/handheld/*.pdb "$1"/data/KRZ7*.TXT >/dev/null && dd if="$2" of="$3" bs=1M conv=fsync status=none' \
    floor "$work/pristine" "$events_file" "$work/floor.out"
done

hotsync=$(awk '{ print $1 }' "$work/hotsync.txt" | median)
floor=$(awk '{ print $1 }' "$work/floor.txt" | median)
# Processor time (user + system) and page faults of the fresh memory each
# touched: where the time goes besides waiting for the disk.
cpu() { awk '{ print $4 + $5 }' "$1" | median; }
faults() { awk '{ print $6 }' "$1" | median; }
peak=$(awk '$2 > m { m = $2 } END { print m }' "$work/hotsync.txt")
limit=$((dbBytes / 1024 + 32 * 1024))
eventBytes=$(wc -c <"$events_file")

echo "=== Whole HotSync ($runs alternating runs, median) ==="
echo "machine: $(nproc) CPUs, $(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')"
echo "workload: $lines events in $(awk '$1 == "event_records" { print $2 }' "$work/workload.txt") Event records ($dbBytes bytes), event file $eventBytes bytes"
echo "hotsync runs (s):  $(awk '{ printf "%s ", $1 }' "$work/hotsync.txt")"
echo "floor runs (s):    $(awk '{ printf "%s ", $1 }' "$work/floor.txt")"
echo "processor time (s): hotsync $(cpu "$work/hotsync.txt"), floor $(cpu "$work/floor.txt"); page faults: hotsync $(faults "$work/hotsync.txt"), floor $(faults "$work/floor.txt")"
awk -v h="$hotsync" -v f="$floor" 'BEGIN { printf "hotsync %.3f s, floor %.3f s, ratio %.2f (target at most 1.50)\n", h, f, h / f }'
echo "peak memory: $peak KiB (limit: Event database + 32 MiB = $limit KiB)"

status=0
awk -v h="$hotsync" -v f="$floor" 'BEGIN { exit !(h <= 1.5 * f) }' || { echo "bench: ratio above 1.50" >&2; status=1; }
[ "$peak" -le "$limit" ] || { echo "bench: peak memory above the limit" >&2; status=1; }

# The port a program says it listens on, in `file`, taken out of its line by
# the sed script `pick`; waited for at most 10 s. Prints nothing when it is
# never said.
port_said() {
  local file="$1" pick="$2" port="" w
  for ((w = 0; w < 1000; w++)); do
    port=$(sed -n "$pick" "$file" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.01
  done
  echo "$port"
}
listening_port='s/^listening: .*, port \([0-9]*\),.*/\1/p'

# The same HotSync over the network: hotsync sync --listen on a free port of
# the loopback address, hotsync handheld --connect serving a fresh copy of
# the handheld. Timed is the handheld's whole process, from its connection
# to the end of the sync (its databases written). No target: a line beside
# the folder HotSync's.
if [ "${SORMEL_BENCH_NETWORK:-1}" != 0 ]; then
  : >"$work/network.txt"
  netRuns=$(((runs + 2) / 3))
  for ((i = 0; i <= netRuns; i++)); do
    nt="$work/network.txt"
    [ "$i" -eq 0 ] && nt="$work/warmup.txt"
    rm -rf "$work/run" "$events_file"
    mkdir "$work/run"
    cp -R "$work/pristine/handheld" "$work/run/handheld"
    sync
    (cd "$work/run" && exec "$build/bin/hotsync" sync --listen 127.0.0.1:0 --timeout 60 \
      --profile ../pristine/win.ini >listen.out 2>&1) &
    desktop=$!
    port=$(port_said "$work/run/listen.out" "$listening_port")
    if [ -z "$port" ]; then
      echo "bench: the listening hotsync never said its port" >&2
      kill "$desktop" 2>/dev/null
      exit 1
    fi
    (cd "$work/run" && "$build/bin/run_measured" "$nt" "$build/bin/hotsync" handheld \
      --connect "127.0.0.1:$port" --handheld handheld --timeout 60 >/dev/null)
    wait "$desktop" || { echo "bench: the network HotSync failed" >&2; exit 1; }
    got=$(wc -l <"$events_file")
    if [ "$got" -ne "$lines" ]; then
      echo "bench: the network HotSync wrote $got event lines, the workload holds $lines" >&2
      exit 1
    fi
  done
  network=$(awk '{ print $1 }' "$work/network.txt" | median)
  echo "network runs (s):  $(awk '{ printf "%s ", $1 }' "$work/network.txt")"
  awk -v n="$network" -v h="$hotsync" 'BEGIN { printf "network HotSync over loopback %.3f s (the folder HotSync %.3f s)\n", n, h }'

  # The floor a TCP round trip sets: one more HotSync through ping_pong,
  # which records its turns (the sizes each side sent before the other
  # spoke), then the turns played again as plain bytes over loopback.
  rm -rf "$work/run" "$events_file"
  mkdir "$work/run"
  cp -R "$work/pristine/handheld" "$work/run/handheld"
  (cd "$work/run" && exec "$build/bin/hotsync" sync --listen 127.0.0.1:0 --timeout 60 \
    --profile ../pristine/win.ini >listen.out 2>&1) &
  desktop=$!
  port=$(port_said "$work/run/listen.out" "$listening_port")
  "$build/bin/ping_pong" record 0 "$port" "$work/turns.txt" >"$work/proxy.out" &
  proxy=$!
  trap 'kill "$proxy" "$desktop" 2>/dev/null; [ "${SORMEL_BENCH_KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
  proxyPort=$(port_said "$work/proxy.out" 's/^ready \([0-9]*\)$/\1/p')
  (cd "$work/run" && "$build/bin/hotsync" handheld --connect "127.0.0.1:$proxyPort" \
    --handheld handheld --timeout 60 >/dev/null)
  wait "$desktop" || { echo "bench: the recorded network HotSync failed" >&2; exit 1; }
  wait "$proxy" || true
  : >"$work/replay.txt"
  for ((i = 0; i < netRuns; i++)); do
    "$build/bin/ping_pong" replay "$work/turns.txt" | awk '{ print $2 }' >>"$work/replay.txt"
  done
  replay=$(median <"$work/replay.txt")
  echo "ping-pong runs (s): $(tr '\n' ' ' <"$work/replay.txt")($(wc -l <"$work/turns.txt") turns, $(awk '{ s += $2 } END { print s }' "$work/turns.txt") bytes)"
  awk -v n="$network" -v r="$replay" 'BEGIN { printf "network HotSync %.3f s, the same turns as plain bytes %.3f s, ratio %.2f (aim: at most 1.30)\n", n, r, n / r }'
fi

if [ "${SORMEL_BENCH_MICRO:-1}" != 0 ]; then
  echo
  echo "=== Micro-benchmarks ==="
  "$build/bin/sormel_bench"
fi
exit "$status"
