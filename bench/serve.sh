#!/usr/bin/env bash
# HotSyncs per second of small handhelds (the example handheld) through
# hotsync serve, beside the same HotSyncs through hotsync sync --listen one
# at a time (a desktop started for each, waited for until it listens, the
# handheld connected, both waited for). Both serve the handheld with
# hotsync handheld --connect over loopback, one HotSync after another; the
# service greets each handheld and starts a worker process for it, which is
# what it adds. Prints both rates and the time per HotSync of each, and
# their ratio (aim: the service adds at most 10% per HotSync).
#
# SORMEL_BENCH_SYNCS HotSyncs each way (50), after one uncounted warm-up;
# SORMEL_BUILD_DIR another build folder of the default preset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SORMEL_BUILD_DIR:-$root/build/default}"
syncs="${SORMEL_BENCH_SYNCS:-50}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build" --target hotsync sormel make_example -j 2 >/dev/null

work=$(mktemp -d)
service=""
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
hotsync="$build/bin/hotsync"
mkdir -p "$work/pristine" "$work/desk/run"
"$build/bin/make_example" "$work/pristine" >/dev/null
cp -R "$root/examples/data" "$work/desk/data"
printf '[Sormel]\nDatabasePath=%s/desk/data/sormel.mdb\n' "$work" >"$work/desk/win.ini"

# Prints the port a program says it listens on in file $1, waiting up to
# 10 s; nothing when it never says.
port_of() {
  local w port=""
  for ((w = 0; w < 1000; w++)); do
    port=$(sed -n 's/^listening: .*, port \([0-9]*\),.*/\1/p' "$1" 2>/dev/null | head -n 1)
    [ -n "$port" ] && break
    sleep 0.01
  done
  echo "$port"
}

# Each handheld a fresh copy, made before the clock starts.
fresh() {
  rm -rf "$work/hh"
  mkdir -p "$work/hh"
  for ((i = 0; i <= syncs; i++)); do cp -R "$work/pristine" "$work/hh/$i"; done
}

now() { date +%s.%N; }

fresh
start=""
for ((i = 0; i <= syncs; i++)); do
  [ "$i" -eq 1 ] && start=$(now)
  (cd "$work/desk/run" && exec "$hotsync" sync --listen 127.0.0.1:0 --timeout 60 \
    --profile ../win.ini >listen.out 2>&1) &
  desktop=$!
  port=$(port_of "$work/desk/run/listen.out")
  [ -n "$port" ] || { echo "bench: the listening hotsync never said its port" >&2; exit 1; }
  "$hotsync" handheld --connect "127.0.0.1:$port" --handheld "$work/hh/$i" --timeout 60 \
    --user Bench >/dev/null
  wait "$desktop" || { echo "bench: a HotSync through sync --listen failed" >&2; exit 1; }
  rm -f "$work/desk/run/listen.out"
done
listen=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')

fresh
cat >"$work/serve.ini" <<INI
[serve]
listen = 127.0.0.1:0
workers = 4
log = serve.jsonl

[user Bench]
folder = desk/run
profile = desk/win.ini
INI
(cd "$work" && exec "$hotsync" serve --config serve.ini >serve.out 2>&1) &
service=$!
port=$(port_of "$work/serve.out")
[ -n "$port" ] || { echo "bench: the service never said its port" >&2; exit 1; }
for ((i = 0; i <= syncs; i++)); do
  [ "$i" -eq 1 ] && start=$(now)
  "$hotsync" handheld --connect "127.0.0.1:$port" --handheld "$work/hh/$i" --timeout 60 \
    --user Bench >/dev/null || { echo "bench: a HotSync through the service failed" >&2; exit 1; }
done
served=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
# A HotSync's line comes once its worker has ended, a moment after the
# handheld has.
for ((w = 0; w < 1000; w++)); do
  ok=$(grep -c '"event":"hotsync".*"result":0' "$work/serve.jsonl" || true)
  [ "$ok" -ge $((syncs + 1)) ] && break
  sleep 0.01
done
[ "$ok" -eq $((syncs + 1)) ] || {
  echo "bench: the service logged $ok good HotSyncs of $((syncs + 1)); its other lines:" >&2
  grep -v '"event":"hotsync".*"result":0' "$work/serve.jsonl" | head -n 5 >&2
  exit 1
}

awk -v n="$syncs" -v l="$listen" -v s="$served" 'BEGIN {
  printf "sync --listen one at a time: %d HotSyncs in %.3f s, %.1f per second, %.1f ms each\n", n, l, n / l, 1000 * l / n
  printf "hotsync serve:               %d HotSyncs in %.3f s, %.1f per second, %.1f ms each\n", n, s, n / s, 1000 * s / n
  printf "the service per HotSync: ratio %.2f (aim: at most 1.10)\n", s / l
}'
