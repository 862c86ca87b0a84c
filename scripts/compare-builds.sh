#!/usr/bin/env bash
# Holds two builds of the default preset to the same outputs: the example
# handheld and a generated one (20,000 events by default), each synchronised
# by folder and over the network (hotsync sync --listen on the loopback
# address against hotsync handheld --connect), with the same inputs for both
# builds (made once, by the first build's generators). Compared byte for
# byte: the exit status, standard output and error (with the port numbers
# the build's and the temporary folder's names masked), the trace file, every file of the
# data folder, and every database file of the handheld, whose modification
# date (header bytes 40-43, the clock at the write) is masked. Prints each
# difference; exit status 1 when there is one.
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
  if [ "$how" = folder ]; then
    (cd "$run" && "$build/bin/hotsync" sync --handheld handheld --profile "$profile" \
      >out.txt 2>err.txt) || status=$?
  else
    (cd "$run" && exec "$build/bin/hotsync" sync --listen 127.0.0.1:0 --timeout 60 \
      --profile "$profile" >out.txt 2>err.txt) &
    local desktop=$! port="" tries=0
    while [ -z "$port" ] && ((tries < 300)); do
      port=$(sed -n 's/^listening: .*, port \([0-9]*\),.*/\1/p' "$run/out.txt" 2>/dev/null)
      [ -n "$port" ] || sleep 0.1
      tries=$((tries + 1))
    done
    [ -n "$port" ] || { echo "compare: no listening line from $build" >&2; exit 2; }
    (cd "$run" && "$build/bin/hotsync" handheld --connect "127.0.0.1:$port" --handheld handheld \
      --user "Jane Doe" --timeout 60 >handheld-out.txt 2>handheld-err.txt) || echo "handheld $?" >>status.txt
    wait "$desktop" || status=$?
  fi
  echo "$status" >>"$run/status.txt"
  # Masks what differs from run to run: ports, the folder, the clock.
  for f in "$run"/out.txt "$run"/err.txt "$run"/handheld-out.txt "$run"/handheld-err.txt \
    "$run"/win.ini; do
    [ -f "$f" ] || continue
    sed -i -E -e "s|$run|RUN|g" -e "s|$build|BUILD|g" -e 's/port [0-9]+/port N/g' \
      -e 's/:[0-9]{2,5}\b/:PORT/g' "$f"
  done
  for f in "$run"/handheld/*; do
    printf '\0\0\0\0' | dd of="$f" bs=1 seek=40 count=4 conv=notrunc status=none
  done
}

for input in example generated; do
  for how in folder network; do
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
