#!/usr/bin/env bash
# Shows the HotSync action dialog for real once: run inside an X server
# (xvfb-run), with WINEPREFIX naming a Wine prefix of its own.
#   action_dialog_xvfb.sh WINE HOTSYNC_EXE SCREENSHOT
# hotsync configure --sync-type 3 lets the conduit open its dialog, which
# preselects the second choice. When the dialog is up, a screenshot of the
# screen is taken, and keys are typed as a user would: Tab (from the choices
# to the check box), space (checks it), Return (OK, the default button). The
# conduit then reports choice 1 as sync type 3 and the checked box as
# preference word 1, and hotsync prints "result=0 synctype=3 pref=1".
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: action_dialog_xvfb.sh WINE HOTSYNC_EXE SCREENSHOT" >&2
  exit 2
fi
wine_program="$1"
hotsync="$2"
screenshot="$3"
title="Change HotSync Action"
expected="result=0 synctype=3 pref=1"

output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$wine_program" "$hotsync" configure --sync-type 3 >"$output" 2>&1 &
host=$!

window=$(timeout 120 xdotool search --sync --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
  echo "FAIL: no window \"$title\" appeared within 120 seconds"
  kill "$host" 2>/dev/null
  wait "$host" 2>/dev/null
  echo "hotsync said:"
  sed 's/^/    /' "$output"
  exit 1
fi
sleep 2  # let Wine paint the controls
import -window root "$screenshot" || echo "warning: no screenshot taken" >&2

xdotool windowfocus --sync "$window"
xdotool key --delay 200 Tab space Return

status=0
for _ in $(seq 1 60); do
  kill -0 "$host" 2>/dev/null || break
  sleep 1
done
if kill -0 "$host" 2>/dev/null; then
  echo "FAIL: the dialog did not end within 60 seconds of the key presses"
  kill "$host" 2>/dev/null
  status=1
fi
wait "$host" 2>/dev/null
result=$(tr -d '\r' <"$output" | grep '^result=' || true)
if [ "$status" -eq 0 ] && [ "$result" = "$expected" ]; then
  echo "action dialog shown, answered with the keyboard: $result (screenshot $screenshot)"
  exit 0
fi
echo "FAIL: expected \"$expected\", hotsync printed:"
sed 's/^/    /' "$output"
exit 1
