#!/usr/bin/env bash
# Holds two builds of the default preset to the same outputs: the example
# handheld and a generated one (20,000 events by default), each synchronised
# four ways: by folder; over the network (hotsync sync --listen on the
# loopback address against hotsync handheld --connect); in a cradle (hotsync
# sync --port against hotsync handheld --port on the two ends of a
# pseudo-terminal pair, relayed by python3; skipped, and said, where there
# is none); and served (hotsync serve with one user, the handheld connecting
# to its listener). The same inputs for both builds (made once, by the first
# build's generators). Compared byte for byte: the exit status, standard
# output and error (with the port numbers, the terminals' names, the build's
# and the temporary folder's names masked), the trace file, every file of
# the data folder, the service's log (its times and durations masked), and
# every database file of the handheld, whose modification date (header
# bytes 40-43, the clock at the write) is masked. Prints each difference;
# exit status 1 when there is one.
#
#   scripts/compare-builds.sh OLD_BUILD NEW_BUILD [EVENTS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
events="${3:-20000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/sormel-compare.XXXXXX")"
[ -n "${SORMEL_COMPARE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# The inputs: the example (its data folder and profile) and a generated
# handheld with its own data folder and profile.
mkdir -p "$work/inputs/example"
cp -R "$root/examples/data" "$work/inputs/example/data"
"$old/bin/make_example" "$work/inputs/example/handheld" >/dev/null
"$old/bin/make_workload" "$work/inputs/generated" --events "$events" >/dev/null
# The new build's generators must give the same inputs.
"$new/bin/make_example" "$work/example-new" >/dev/null
"$new/bin/make_workload" "$work/generated-new" --events "$events" >/dev/null
differences=0
differ() {
  echo "compare: $*"
  differences=$((differences + 1))
}
for f in "$work/inputs/example/handheld"/*; do
  cmp -s "$f" "$work/example-new/$(basename "$f")" || differ "make_example: $(basename "$f") differs"
done
(cd "$work/inputs/generated" && find . -type f | sort) >"$work/generated-files"
while IFS= read -r f; do
  [ "$f" = ./win.ini ] && continue # names the folder it was made in
  cmp -s "$work/inputs/generated/$f" "$work/generated-new/$f" || differ "make_workload: $f differs"
done <"$work/generated-files"

# Waits (at most 30 s) for a file to have a line the sed script prints, and
# prints it; ends the comparison when none comes.
wait_for() {
  local file=$1 script=$2 found="" tries=0
  while [ -z "$found" ] && ((tries < 300)); do
    found=$(sed -n "$script" "$file" 2>/dev/null | head -n 1)
    [ -n "$found" ] || sleep 0.1
    tries=$((tries + 1))
  done
  [ -n "$found" ] || { echo "compare: nothing in $file within 30 s" >&2; exit 2; }
  echo "$found"
}

# The handheld of a run calling a desktop on the loopback address.
handheld_connects() {
  local build=$1 run=$2 port=$3
  (cd "$run" && "$build/bin/hotsync" handheld --connect "127.0.0.1:$port" --handheld handheld \
    --user "Jane Doe" --timeout 60 >handheld-out.txt 2>handheld-err.txt) ||
    echo "handheld $?" >>"$run/status.txt"
}

# A cradle's cable: two pseudo-terminals, their names printed a line each
# (the desktop's end first), and what one end's program writes passed to
# the other's, until the relay is ended.
cable_relay='
import os, pty, select, sys, tty
ends = [pty.openpty() for _ in range(2)]
for _, far in ends:
    tty.setraw(far)
print(os.ttyname(ends[0][1]))
print(os.ttyname(ends[1][1]))
sys.stdout.flush()
near = [ends[0][0], ends[1][0]]
while True:
    ready, _, _ = select.select(near, [], [])
    for fd in ready:
        data = os.read(fd, 4096)
        os.write(near[1 - near.index(fd)], data)
'
hows="folder network served"
if command -v python3 >/dev/null && python3 -c 'import pty' 2>/dev/null; then
  hows="folder network cradle served"
else
  echo "compare: the cradle HotSyncs are skipped: no python3 to relay between two pseudo-terminals"
fi

# One HotSync of an input with a build, its outputs in $run.
sync_once() {
  local build=$1 input=$2 how=$3 run=$4
  mkdir -p "$run"
  cp -R "$input/." "$run/"
  local profile=win.ini
  if [ -d "$run/data" ] && [ ! -f "$run/win.ini" ]; then
    sed "s|^DatabasePath=.*|DatabasePath=$run/data/sormel.mdb|" "$root/examples/win.ini" >"$run/win.ini"
  elif [ -f "$run/win.ini" ]; then
    sed -i "s|$input|$run|g" "$run/win.ini"
  fi
  local status=0
  case "$how" in
    folder)
      (cd "$run" && "$build/bin/hotsync" sync --handheld handheld --profile "$profile" \
        >out.txt 2>err.txt) || status=$?
      ;;
    network)
      (cd "$run" && exec "$build/bin/hotsync" sync --listen 127.0.0.1:0 --timeout 60 \
        --profile "$profile" >out.txt 2>err.txt) &
      local desktop=$!
      local port
      port=$(wait_for "$run/out.txt" 's/^listening: .*, port \([0-9]*\),.*/\1/p')
      handheld_connects "$build" "$run" "$port"
      wait "$desktop" || status=$?
      ;;
    cradle)
      python3 -c "$cable_relay" >"$run/cable.txt" &
      local cable=$!
      local ends
      ends=$(wait_for "$run/cable.txt" '2p')
      local desktop_end handheld_end
      desktop_end=$(sed -n 1p "$run/cable.txt")
      handheld_end=$ends
      (cd "$run" && exec "$build/bin/hotsync" sync --port "$desktop_end" --timeout 60 \
        --profile "$profile" >out.txt 2>err.txt) &
      local desktop=$!
      wait_for "$run/out.txt" 's/^\(waiting\): .*/\1/p' >/dev/null
      (cd "$run" && "$build/bin/hotsync" handheld --port "$handheld_end" --handheld handheld \
        --user "Jane Doe" --timeout 60 >handheld-out.txt 2>handheld-err.txt) ||
        echo "handheld $?" >>"$run/status.txt"
      wait "$desktop" || status=$?
      kill "$cable" 2>/dev/null || true
      wait "$cable" 2>/dev/null || true
      rm -f "$run/cable.txt"
      for f in "$run"/out.txt "$run"/err.txt "$run"/handheld-out.txt "$run"/handheld-err.txt; do
        sed -i -e "s|$desktop_end|DESKTOP_END|g" -e "s|$handheld_end|HANDHELD_END|g" "$f"
      done
      ;;
    served)
      printf '[serve]\nlisten = 127.0.0.1:0\nlog = %s\n[user Jane Doe]\nfolder = %s\nprofile = %s\n' \
        "$run/serve-log.jsonl" "$run" "$run/$profile" >"$run/serve.ini"
      "$build/bin/hotsync" serve --config "$run/serve.ini" >"$run/serve-out.txt" 2>"$run/serve-err.txt" &
      local service=$!
      local port
      port=$(wait_for "$run/serve-out.txt" 's/^listening: .*, port \([0-9]*\),.*/\1/p')
      handheld_connects "$build" "$run" "$port"
      wait_for "$run/serve-log.jsonl" '/"event":"hotsync"/p' >/dev/null
      kill -TERM "$service"
      wait "$service" || status=$?
      rm -f "$run/serve.ini"
      # The log's times and durations differ from run to run.
      sed -i -E -e 's/"time":"[^"]*"/"time":"T"/g' -e 's/"duration_s":[0-9.]+/"duration_s":D/g' \
        -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' -e "s|$run|RUN|g" "$run/serve-log.jsonl"
      ;;
  esac
  echo "$status" >>"$run/status.txt"
  # Masks what differs from run to run: ports, the folder, the clock.
  for f in "$run"/out.txt "$run"/err.txt "$run"/handheld-out.txt "$run"/handheld-err.txt \
    "$run"/win.ini "$run"/serve-out.txt "$run"/serve-err.txt; do
    [ -f "$f" ] || continue
    sed -i -E -e "s|$run|RUN|g" -e "s|$build|BUILD|g" -e 's/port [0-9]+/port N/g' \
      -e 's/:[0-9]{2,5}\b/:PORT/g' "$f"
  done
  for f in "$run"/handheld/*.pdb "$run"/handheld/*.prc; do
    [ -f "$f" ] || continue
    printf '\0\0\0\0' | dd of="$f" bs=1 seek=40 count=4 conv=notrunc status=none
  done
  # What a desktop writes of itself and the handheld's user is random (the
  # PC id, a user id given) or the clock's.
  [ ! -f "$run/handheld/Handheld.txt" ] ||
    sed -i -E 's/^(last-sync-pc|last-sync|user-id)=.*/\1=X/' "$run/handheld/Handheld.txt"
  find "$run" -name hotsync-state.ini -o -name serve-state.ini | while IFS= read -r f; do
    sed -i -E 's/[0-9]+/N/g' "$f"
  done
  for f in "$run"/out.txt "$run"/serve-out.txt; do
    [ ! -f "$f" ] || sed -i -E 's/was given user id [0-9]+/was given user id N/' "$f"
  done
}

for input in example generated; do
  for how in $hows; do
    sync_once "$old" "$work/inputs/$input" "$how" "$work/old-$input-$how"
    sync_once "$new" "$work/inputs/$input" "$how" "$work/new-$input-$how"
    a="$work/old-$input-$how" b="$work/new-$input-$how"
    (cd "$a" && find . -type f | sort) >"$work/files-a"
    (cd "$b" && find . -type f | sort) >"$work/files-b"
    cmp -s "$work/files-a" "$work/files-b" || differ "$input by $how: the files differ: $(diff "$work/files-a" "$work/files-b" | tr '\n' ' ')"
    count=0
    while IFS= read -r f; do
      count=$((count + 1))
      [ -f "$b/$f" ] || continue
      cmp -s "$a/$f" "$b/$f" || differ "$input by $how: $f differs"
    done <"$work/files-a"
    echo "compare: $input by $how: $count files, exit status $(tr '\n' ' ' <"$a/status.txt")"
  done
done

if ((differences > 0)); then
  echo "compare: $differences differences"
  exit 1
fi
echo "compare: the two builds give the same outputs"
