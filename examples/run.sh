#!/usr/bin/env bash
# Runs the example from a clean clone: installs what is missing, builds the
# host and the conduit, copies the example data to build/example-run/,
# generates the example handheld there and syncs it with hotsync. Shows the
# HotSync log (hotsync prints it as it goes) and the lines the HotSync added
# to the event file. Every run starts again from a fresh copy.
#
# SORMEL_BUILD_DIR names another build folder of the default preset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${SORMEL_BUILD_DIR:-$root/build/default}"
scratch="$root/build/example-run"

scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build" --target hotsync make_example sormel -j 2

rm -rf "$scratch"
mkdir -p "$scratch"
cp -R examples/data "$scratch/data"
# The conduit takes the folder of DatabasePath as its data folder.
sed "s|^DatabasePath=.*|DatabasePath=$scratch/data/sormel.mdb|" examples/win.ini >"$scratch/win.ini"
"$build/bin/make_example" "$scratch/handheld" >/dev/null

events="$scratch/data/Events.TXT"
before=0
[ -f "$events" ] && before=$(wc -l <"$events")

echo "=== hotsync sync (in $scratch) ==="
status=0
(cd "$scratch" && "$build/bin/hotsync" sync --handheld handheld --profile win.ini) || status=$?

echo
echo "=== lines added to data/Events.TXT ==="
if [ -f "$events" ]; then
  tail -n "+$((before + 1))" "$events" | tr -d '\r'
fi
echo
echo "trace file: $scratch/Sormel.log"
echo "handheld after the HotSync: $build/bin/hotsync pdb list $scratch/handheld"
exit "$status"
