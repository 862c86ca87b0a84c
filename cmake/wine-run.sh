#!/usr/bin/env bash
# Runs a Windows program under Wine for the cross builds' tests:
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# Wine runs in a prefix of its own, never the user's ~/.wine: the one named
# by SORMEL_WINEPREFIX, or else a per-user prefix in the temporary folder that
# is made on first use. Wine's debug output is off, no display is used, and
# the locale is fixed (SORMEL_WINE_LOCALE, by default C.UTF-8).
# A 64-bit program needs wine64; a 32-bit one needs a Wine that can start
# 32-bit programs (wine, which needs the kernel's 32-bit support).
#
# Windows programs end their console lines with CR LF; the CR is dropped from
# standard output so that test discovery reads clean test names. Standard
# error and the files the programs write are left as they are.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

prefix="${SORMEL_WINEPREFIX:-${TMPDIR:-/tmp}/sormel-wineprefix-$(id -u)}"

# The machine type in the PE header says which Wine to use: 0x014c is i386.
machine=$(od -An -tx1 -j "$(( $(od -An -tu4 -j 60 -N 4 "$1") + 4 ))" -N 2 "$1" 2>/dev/null | tr -d ' \n')
if [ "$machine" = "4c01" ]; then
  wine_program="${SORMEL_WINE32:-}"
  if [ -z "$wine_program" ]; then
    # Debian's wine32 package puts the 32-bit loader here; the wine command
    # of the wine package chooses between the two.
    for candidate in /usr/lib/wine/wine wine; do
      if command -v "$candidate" >/dev/null 2>&1; then
        wine_program="$candidate"
        break
      fi
    done
  fi
else
  wine_program="${SORMEL_WINE64:-}"
  if [ -z "$wine_program" ]; then
    for candidate in /usr/lib/wine/wine64 wine64 wine; do
      if command -v "$candidate" >/dev/null 2>&1; then
        wine_program="$candidate"
        break
      fi
    done
  fi
fi
if [ -z "$wine_program" ] || ! command -v "$wine_program" >/dev/null 2>&1; then
  if [ "$machine" = "4c01" ]; then
    echo "wine-run.sh: no Wine found to run the 32-bit $1 (install wine32)" >&2
  else
    echo "wine-run.sh: no Wine found to run $1 (install wine64)" >&2
  fi
  exit 127
fi

mkdir -p "$prefix"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# Wine takes the Windows user locale from the Unix one; the tests run under
# one fixed locale, whatever the machine's (C.UTF-8: English, United States).
export LC_ALL="${SORMEL_WINE_LOCALE:-C.UTF-8}"
# No Mono or Gecko installers and no display for a fresh prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

# Starting Wine's server and its services takes seconds; a test suite starts
# hundreds of programs. The server is kept for a while after the last program
# ends (Debian's wineserver command would end it at once). When one runs for
# the prefix already, this start does nothing.
server="${SORMEL_WINESERVER:-}"
if [ -z "$server" ]; then
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver32 wineserver; do
    if command -v "$candidate" >/dev/null 2>&1; then
      server="$candidate"
      break
    fi
  done
fi
if [ -n "$server" ]; then
  "$server" -p"${SORMEL_WINESERVER_LINGER:-20}" >/dev/null 2>&1 || true
fi

# Line by line, so that a reader of the output (a test waiting for a
# program's "listening:" line) sees each line when the program writes it.
#
# Wine now and then dies by a signal in its own shutdown after a test
# program has ended and said that all its tests passed (seen with 32-bit
# Wine, a few programs in a suite's run, never the same twice). Only such a
# run is run once more, and it says so on the error output; any other
# failure, and a second crash, stand.
output=$(mktemp)
"$wine_program" "$@" | stdbuf -oL tr -d '\r' | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -ge 128 ] && tail -n 2 "$output" | grep -q '^\[  PASSED  \] '; then
  echo "wine-run.sh: Wine ended by signal $((status - 128)) after the tests passed; running $1 again" >&2
  "$wine_program" "$@" | stdbuf -oL tr -d '\r'
  status=${PIPESTATUS[0]}
fi
rm -f "$output"
exit "$status"
