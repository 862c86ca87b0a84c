#!/usr/bin/env bash
# The same HotSyncs natively and under Wine must give the same results:
#   compare_with_native.sh NATIVE_BIN WINDOWS_BIN WORK_DIR
# NATIVE_BIN holds the native hotsync and make_example (and the conduit
# library beside them, in ../lib), WINDOWS_BIN hotsync.exe, make_example.exe
# and the DLLs; Windows programs run through cmake/wine-run.sh (set
# SORMEL_WINEPREFIX to a prefix of the caller's).
#
# Each case starts from a fresh copy of examples/data and a handheld made by
# that side's make_example, and runs hotsync sync with examples/win.ini
# (DatabasePath relative to the case's folder), with the Sync Manager failures
# the case names. Compared, side by side:
#   - the generated handhelds, before any HotSync;
#   - hotsync's exit status and its HotSync log, progress and result lines;
#   - the trace file Sormel.log and every text file of the data folder,
#     apart from line ends (Windows writes CR LF);
#   - every record, attribute, id and header field of every .pdb, apart from
#     the modification date (the clock moves on); both sides' files are read
#     by the native hotsync pdb dump.
# The clean HotSync is also run as a network HotSync over the loopback
# address, hotsync.exe sync --listen against hotsync.exe handheld --connect
# (and against the native hotsync handheld), and compared with the native
# folder HotSync the same way.
# The clean HotSync is run once more through hotsync.exe serve, the native
# handheld calling it, after a connection of garbage and a handheld of a
# user it does not serve (each logged, and refused or cancelled); a Ctrl+C
# (Wine makes SIGINT one) stops it, logged, with exit status 0. hotsync
# serve --check names the same problems on both sides.
# Then hotsync info and hotsync configure with answers given on the command
# line print the same on both sides.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: compare_with_native.sh NATIVE_BIN WINDOWS_BIN WORK_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
native_bin="$(cd "$1" && pwd)"
windows_bin="$(cd "$2" && pwd)"
work="$3"
wine_run="$root/cmake/wine-run.sh"
failures=0

# name|hotsync sync arguments beyond the handheld and profile
cases=(
  "clean|"
  "read-fails|--fail read:2:0x4102"
  "open-fails-in-download|--fail open:3:0x4101"
  "open-fails-in-upload|--fail open:7:0x4101"
  "purge-fails|--fail purge:1:5"
  "write-fails|--fail write:2:0x410D"
  "count-fails|--fail count:3:-7"
)

native() { "$native_bin/$1" "${@:2}"; }
windows() { "$wine_run" "$windows_bin/$1.exe" "${@:2}"; }

# The database dump without what differs by the clock or by the file's path.
dump_handheld() {
  local file
  for file in "$1"/*.pdb; do
    native hotsync pdb dump "$file" | grep -v -e '^file: ' -e '^modification date: '
  done
}

same() {  # what, file or text from the native side, the same from Wine
  if ! diff -u "$2" "$3" >"$work/diff.txt"; then
    echo "FAIL: $1 differ (native --- / Wine +++):"
    head -n 30 "$work/diff.txt" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# Sets up a case's folder for one side: data copy, profile, generated handheld.
prepare() {  # side folder
  local side="$1" folder="$2"
  rm -rf "$folder"
  mkdir -p "$folder"
  cp -R "$root/examples/data" "$folder/data"
  cp "$root/examples/win.ini" "$folder/win.ini"
  if [ "$side" = native ]; then
    (cd "$folder" && native make_example handheld >/dev/null)
  else
    (cd "$folder" && windows make_example handheld >/dev/null)
  fi
}

# One HotSync in a case's folder; stdout, stderr and the status beside it.
sync_in() {  # side folder args...
  local side="$1" folder="$2"
  shift 2
  local status=0
  if [ "$side" = native ]; then
    (cd "$folder" && native hotsync sync --handheld handheld --profile win.ini "$@") \
      >"$folder.out" 2>"$folder.err" || status=$?
  else
    (cd "$folder" && windows hotsync sync --handheld handheld --profile win.ini "$@") \
      >"$folder.out" 2>"$folder.err" || status=$?
  fi
  echo "$status" >"$folder.status"
}

run_side() {  # side program args...
  if [ "$1" = native ]; then native "${@:2}"; else windows "${@:2}"; fi
}

# The port a program's `listening:` line in FILE names, once it has said it
# (at most 60 s, and only while process PID runs); empty otherwise.
listening_port() {  # file pid
  local i port=""
  for ((i = 0; i < 600; i++)); do
    port=$(tr -d '\r' <"$1" | sed -n 's/^listening: .*, port \([0-9]*\),.*/\1/p')
    [ -n "$port" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$port"
}

# A network HotSync in a case's folder: the desktop (hotsync sync --listen on
# a free port of 127.0.0.1) on one side, the handheld (hotsync handheld
# --connect, the folder's handheld) on the other; the desktop's output and
# status beside the folder as for sync_in, the handheld's in FOLDER.hh.*.
net_sync_in() {  # desktop_side handheld_side folder
  local desktop_side="$1" handheld_side="$2" folder="$3" status=0 port="" desktop
  rm -f "$folder.out" "$folder.err"
  (cd "$folder" && run_side "$desktop_side" hotsync sync --listen 127.0.0.1:0 --timeout 60 \
    --profile win.ini) >"$folder.out" 2>"$folder.err" &
  desktop=$!
  port=$(listening_port "$folder.out" "$desktop")
  if [ -z "$port" ]; then
    echo "FAIL: $folder: the listening desktop never said its port"
    failures=$((failures + 1))
    kill "$desktop" 2>/dev/null
  else
    (cd "$folder" && run_side "$handheld_side" hotsync handheld --connect "127.0.0.1:$port" \
      --handheld handheld --user "Wine User" --timeout 60) >"$folder.hh.out" 2>"$folder.hh.err" ||
      {
        echo "FAIL: $folder: the handheld side ended with $?: $(tr -d '\r' <"$folder.hh.err")"
        failures=$((failures + 1))
      }
  fi
  wait "$desktop" || status=$?
  echo "$status" >"$folder.status"
}

compare_results() {  # name native_folder wine_folder
  local name="$1" n="$2" w="$3"
  same "$name: exit status" "$n.status" "$w.status"
  same "$name: HotSync log, progress and result" \
    <(grep -E '^(log|progress|result): ' "$n.out") \
    <(tr -d '\r' <"$w.out" | grep -E '^(log|progress|result): ')
  same "$name: Sync Manager messages" <(grep '^syncmgr: ' "$n.err") \
    <(tr -d '\r' <"$w.err" | grep '^syncmgr: ' | tr '\\' '/')
  same "$name: trace file" <(tr -d '\r' <"$n/Sormel.log") <(tr -d '\r' <"$w/Sormel.log")
  local file
  for file in "$n"/data/*; do
    same "$name: data/$(basename "$file")" <(tr -d '\r' <"$file") \
      <(tr -d '\r' <"$w/data/$(basename "$file")")
  done
  # A HotSync over a link keeps the desktop's state beside the text files; a
  # folder HotSync has no handheld to tell it to.
  same "$name: data folder's files" <(ls "$n/data" | grep -vx hotsync-state.ini) \
    <(ls "$w/data" | grep -vx hotsync-state.ini)
  same "$name: handheld databases" <(dump_handheld "$n/handheld") <(dump_handheld "$w/handheld")
}

# One HotSync served by hotsync.exe serve in FOLDER (its configuration and
# log in it too), the native handheld calling; the worker's output in
# FOLDER.out and .err as sync_in leaves them, the service's in FOLDER.serve.*.
served_sync_in() {  # folder
  local folder="$1" port="" i service status=0
  printf '%s\n' "[serve]" "listen = 127.0.0.1:0" "workers = 2" "log = serve.jsonl" \
    "[user Wine User] ; the one served" "folder = ." "profile = win.ini" >"$folder/serve.ini"
  (cd "$folder" && windows hotsync serve --config serve.ini) \
    >"$folder.serve.out" 2>"$folder.serve.err" &
  service=$!
  port=$(listening_port "$folder.serve.out" "$service")
  if [ -z "$port" ]; then
    echo "FAIL: $folder: the service never said its port: $(tr -d '\r' <"$folder.serve.err")"
    failures=$((failures + 1))
    kill "$service" 2>/dev/null
    return
  fi
  # Garbage, then a handheld of nobody the service serves, then the user's.
  { printf 'GET / HTTP/1.0\r\n\r\n' >"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null
  mkdir -p "$folder.stranger"
  (cd "$folder.stranger" && native make_example handheld >/dev/null &&
    native hotsync handheld --connect "127.0.0.1:$port" --handheld handheld --user "Stranger" \
      --timeout 60) >"$folder.stranger.out" 2>&1
  (cd "$folder" && native hotsync handheld --connect "127.0.0.1:$port" --handheld handheld \
    --user "Wine User" --timeout 60) >"$folder.hh.out" 2>"$folder.hh.err" ||
    {
      echo "FAIL: $folder: the handheld side ended with $?: $(cat "$folder.hh.err")"
      failures=$((failures + 1))
    }
  # The HotSync's line is written once its worker has ended.
  for ((i = 0; i < 300; i++)); do
    grep -q '"event":"hotsync"' "$folder/serve.jsonl" 2>/dev/null && break
    sleep 0.1
  done
  pkill -INT -f "$windows_bin/hotsync.exe serve --config serve.ini"
  wait "$service" || status=$?
  [ "$status" = 0 ] || {
    echo "FAIL: $folder: the service ended with $status after Ctrl+C"
    failures=$((failures + 1))
  }
  local log="$folder/serve.jsonl" expect
  for expect in '"event":"not a hotsync"' \
    '"event":"cancelled","user":"Stranger".*"reason":"unknown user"' \
    '"event":"hotsync","user":"Wine User","transport":"network",.*"result":0,"meaning":"no error","events":33,' \
    '"event":"stop"'; do
    grep -q "$expect" "$log" || {
      echo "FAIL: $folder: no log line like $expect in:"
      sed 's/^/    /' "$log"
      failures=$((failures + 1))
    }
  done
  [[ "$(tail -n 1 "$log")" == *'"event":"stop"'* ]] || {
    echo "FAIL: $folder: the log does not end with the stop"
    failures=$((failures + 1))
  }
  grep -q 'This desktop does not serve Stranger.' "$folder.stranger.out" || {
    echo "FAIL: $folder: the stranger's handheld was not told it is not served:"
    sed 's/^/    /' "$folder.stranger.out"
    failures=$((failures + 1))
  }
  # The worker's lines, led by its user's name, as a HotSync's own output.
  tr -d '\r' <"$folder.serve.out" | sed -n 's/^Wine User: //p' >"$folder.out"
  grep '^syncmgr: ' "$folder.out" >"$folder.err"
  echo 0 >"$folder.status"
}

mkdir -p "$work"
for entry in "${cases[@]}"; do
  name="${entry%%|*}"
  read -r -a args <<<"${entry#*|}"
  prepare native "$work/native/$name"
  prepare wine "$work/wine/$name"
  if [ "$name" = clean ]; then
    same "generated handhelds" <(dump_handheld "$work/native/$name/handheld") \
      <(dump_handheld "$work/wine/$name/handheld")
  fi
  sync_in native "$work/native/$name" "${args[@]}"
  sync_in wine "$work/wine/$name" "${args[@]}"
  compare_results "$name" "$work/native/$name" "$work/wine/$name"
  if [ "$name" = clean ]; then
    # A second HotSync on what the first left: the handheld now holds the
    # uploaded configuration, the event file grows no more.
    for side in native wine; do
      rm -rf "$work/$side/again"
      cp -R "$work/$side/clean" "$work/$side/again"
      rm -f "$work/$side/again/Sormel.log"
      sync_in "$side" "$work/$side/again"
    done
    compare_results "second HotSync" "$work/native/again" "$work/wine/again"
    for pair in "wine wine" "wine native"; do
      read -r desktop_side handheld_side <<<"$pair"
      folder="$work/wine/network-$desktop_side-$handheld_side"
      prepare wine "$folder"
      net_sync_in "$desktop_side" "$handheld_side" "$folder"
      compare_results "network HotSync, desktop $desktop_side, handheld $handheld_side" \
        "$work/native/clean" "$folder"
    done
    folder="$work/wine/served"
    prepare wine "$folder"
    served_sync_in "$folder"
    compare_results "HotSync served by hotsync serve" "$work/native/clean" "$folder"
  fi
  # A case whose HotSync did nothing would compare nothing: the clean one
  # must have succeeded and the others failed.
  expected_status=1
  [ "$name" = clean ] && expected_status=0
  if [ "$(cat "$work/native/$name.status")" != "$expected_status" ]; then
    echo "FAIL: $name: the native hotsync ended with $(cat "$work/native/$name.status")," \
      "not $expected_status"
    failures=$((failures + 1))
  fi
done

# The host's queries and the configuration entries, the dialog answered by
# the host: the same answers on both sides (the library's path aside).
queries=(
  "info"
  "configure --sync-type 5 --answer 3,1"
  "configure --sync-type 2 --answer ok"
  "configure --sync-type -1 --answer cancel"
  "configure --legacy --sync-type 3 --answer ok"
  "configure --legacy --sync-type 0 --answer 1,0"
)
for query in "${queries[@]}"; do
  read -r -a args <<<"$query"
  native_status=0
  wine_status=0
  native hotsync "${args[@]}" >"$work/query.native" 2>&1 || native_status=$?
  windows hotsync "${args[@]}" >"$work/query.wine" 2>&1 || wine_status=$?
  same "hotsync $query" <(grep -v '^library: ' "$work/query.native"; echo "exit $native_status") \
    <(tr -d '\r' <"$work/query.wine" | grep -v '^library: '; echo "exit $wine_status")
done

# The same problems, each with its line, on both sides (messages that hold
# no path, which differ by system).
printf '%s\n' "[serve]" "listen = 127.0.0.1:99999" "workers = 0" "colour = blue" "workers = 2" \
  "[user A]" "shoe = 9" "[other]" >"$work/bad-serve.ini"
native_status=0
wine_status=0
(cd "$work" && native hotsync serve --check bad-serve.ini) >"$work/check.native" 2>&1 ||
  native_status=$?
(cd "$work" && windows hotsync serve --check bad-serve.ini) >"$work/check.wine" 2>&1 ||
  wine_status=$?
same "hotsync serve --check" <(grep -v 'folder' "$work/check.native"; echo "exit $native_status") \
  <(tr -d '\r' <"$work/check.wine" | grep -v 'folder'; echo "exit $wine_status")
[ "$native_status" = 78 ] && [ "$(grep -c 'bad-serve.ini:[0-9]' "$work/check.native")" -ge 5 ] || {
  echo "FAIL: hotsync serve --check found fewer problems than the file holds:"
  sed 's/^/    /' "$work/check.native"
  failures=$((failures + 1))
}

if ((failures > 0)); then
  echo "$failures comparison(s) of native and Wine results failed (files in $work)"
  exit 1
fi
echo "native and Wine results the same: ${#cases[@]} HotSyncs and a second one," \
  "2 network HotSyncs, a served one, ${#queries[@]} queries and configurations ($windows_bin)"
