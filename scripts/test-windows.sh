#!/usr/bin/env bash
# The Windows part of the tests. Installs what it needs (as root, when
# missing), builds the two Windows presets and checks them under Wine:
#   1. mingw32: the product, 32-bit Sormel.dll with SYNC20.dll, HSLOG20.dll,
#      PalmCmn.dll, PDCMN21.dll and hotsync.exe; mingw64: the same sources
#      for x86_64, whose programs a 64-bit-only Wine runs;
#   2. the DLLs' export and import tables (both builds);
#   3. the whole unit test suite of mingw64 under Wine (ctest, Wine as the
#      emulator), and of mingw32 too when this machine can run 32-bit
#      programs (otherwise it says so and why);
#   4. the same HotSyncs, queries and configurations natively and under Wine,
#      compared result by result (native build: SORMEL_NATIVE_BUILD, by
#      default build/default, whose hotsync, make_example and conduit are
#      built here when missing);
#   5. the action dialog shown for real once, in a virtual X server, answered
#      with key presses; its screenshot is kept as
#      build/mingw64/action-dialog.png.
# Wine runs in a throwaway prefix, removed at the end, without a display
# (except for the dialog). Exit status 0 when everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
started=$SECONDS

step() { echo; echo "=== windows: $* ($((SECONDS - started)) s) ==="; }

# --- What the Windows part needs -------------------------------------------
step "installing what is missing"
# The cross compilers, GoogleTest's sources (built for Windows), Wine and
# what the dialog's screenshot needs, beside what every build needs.
scripts/install-deps.sh \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
  googletest wine64 xvfb xauth xdotool imagemagick

# Wine's 32-bit part, where the kernel runs 32-bit programs (a tiny i386
# program of our own says), so that the product's own 32-bit suite runs
# there. It needs the machine's i386 packages; where they cannot be had, the
# 32-bit suite is skipped below and says why.
kernel32_dir=$(mktemp -d)
printf '.globl _start\n_start:\n movl $1, %%eax\n movl $0, %%ebx\n int $0x80\n' \
  >"$kernel32_dir/probe.s"
kernel32=0
if as --32 -o "$kernel32_dir/probe.o" "$kernel32_dir/probe.s" 2>/dev/null &&
  ld -m elf_i386 -o "$kernel32_dir/probe" "$kernel32_dir/probe.o" 2>/dev/null &&
  "$kernel32_dir/probe" 2>/dev/null; then
  kernel32=1
fi
rm -rf "$kernel32_dir"
if ((kernel32)) && ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed'; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "windows: this kernel runs 32-bit programs: installing Wine's 32-bit part (wine32:i386)"
    if ! { dpkg --add-architecture i386 && apt-get update &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wine32:i386; }; then
      echo "windows: wine32:i386 could not be installed; the 32-bit suite will be skipped"
    fi
  else
    echo "windows: this kernel runs 32-bit programs, but installing wine32:i386 needs root"
  fi
fi

# Builds use every core; programs under Wine run two at a time (more at
# once stall one another in the one Wine server).
build_jobs=$(nproc 2>/dev/null || echo 2)
jobs=$build_jobs
if ((jobs > 2)); then jobs=2; fi

# --- Wine --------------------------------------------------------------------
step "preparing a Wine prefix"
SORMEL_WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/sormel-wine.XXXXXX")"
export SORMEL_WINEPREFIX
wineserver_program=/usr/lib/wine/wineserver64
command -v "$wineserver_program" >/dev/null 2>&1 || wineserver_program=wineserver
stop_wine() { WINEPREFIX="$SORMEL_WINEPREFIX" "$wineserver_program" -k >/dev/null 2>&1 || true; }
cleanup() {
  stop_wine
  rm -rf "$SORMEL_WINEPREFIX"
}
trap cleanup EXIT
wine64_program=/usr/lib/wine/wine64
command -v "$wine64_program" >/dev/null 2>&1 || wine64_program=wine64
with_wine_env() {
  env WINEPREFIX="$SORMEL_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    LC_ALL=C.UTF-8 "$@"
}
# The prefix's server is kept up for the whole run, and the prefix is made
# under it, so that Wine's own services are running before the tests start
# programs two at a time (two programs starting them at once can stall for a
# minute).
with_wine_env "$wineserver_program" -p >/dev/null 2>&1 || true
with_wine_env "$wine64_program" wineboot --init >/dev/null 2>&1 || true

# Can this machine run 32-bit programs at all? A tiny i686 program says.
probe_dir=build/mingw32/probe
mkdir -p "$probe_dir"
printf 'int main(void) { return 0; }\n' >"$probe_dir/probe.c"
i686-w64-mingw32-gcc-posix -o "$probe_dir/probe32.exe" "$probe_dir/probe.c"
run32=1
probe_output=$(timeout 120 cmake/wine-run.sh "$probe_dir/probe32.exe" 2>&1) || run32=0

# --- Builds ------------------------------------------------------------------
for preset in mingw32 mingw64; do
  step "building preset $preset"
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = mingw32 ] && ((!run32)); then
    # Its suite cannot run here (said below): the product's DLLs and
    # programs only, whose tables are checked.
    echo "windows: the 32-bit suite cannot run here: the product's DLLs and programs only"
    cmake --build --preset "$preset" -j "$build_jobs" \
      --target sormel sync20 hslog20 palmcmn pdcmn21 hotsync make_example
  else
    cmake --build --preset "$preset" -j "$build_jobs"
  fi
done
native="${SORMEL_NATIVE_BUILD:-$root/build/default}"
step "building the native hotsync and conduit for the comparison ($native)"
if [ ! -f "$native/build.ninja" ]; then
  cmake --preset default -B "$native" >/dev/null
fi
cmake --build "$native" --target hotsync make_example sormel -j "$build_jobs"

# --- The DLLs' tables --------------------------------------------------------
step "export and import tables"
tests/windows/check_dll_tables.sh i686-w64-mingw32-objdump build/mingw32/bin
tests/windows/check_dll_tables.sh x86_64-w64-mingw32-objdump build/mingw64/bin

# --- Unit tests under Wine ---------------------------------------------------
step "unit tests of mingw64 under 64-bit Wine"
ctest --preset mingw64 -j "$jobs"
if ((run32)); then
  step "unit tests of mingw32 under Wine"
  ctest --preset mingw32 -j "$jobs"
else
  step "unit tests of mingw32: SKIPPED"
  echo "The 32-bit (i686) suite is not run: Wine cannot start a 32-bit program on this machine."
  echo "Wine said: $(echo "$probe_output" | head -n 3)"
  dmesg 2>/dev/null | grep -iE 'ia32|32-bit emulation' | tail -n 2 | sed 's/^/kernel: /' || true
  if ((kernel32)); then
    echo "(This kernel runs 32-bit programs; Wine's 32-bit part, the wine32:i386 package, is"
    echo "missing. The 32-bit DLLs are still built and their tables checked above.)"
  else
    echo "(This kernel does not run 32-bit programs: a kernel with 32-bit emulation, e.g. booted"
    echo "with ia32_emulation=on, and the wine32 package run it. The 32-bit DLLs are still"
    echo "built and their tables checked above.)"
  fi
fi

# --- Native and Wine side by side --------------------------------------------
step "the same HotSyncs natively and under Wine (x86_64)"
tests/windows/compare_with_native.sh "$native/bin" build/mingw64/bin build/mingw64/compare
if ((run32)); then
  step "the same HotSyncs natively and under Wine (i686)"
  tests/windows/compare_with_native.sh "$native/bin" build/mingw32/bin build/mingw32/compare
fi

# --- The action dialog, shown once -------------------------------------------
step "the action dialog in a virtual X server"
# The server started above has no display; the dialog gets a fresh one.
stop_wine
with_wine_env xvfb-run -a -s "-screen 0 800x600x24" \
  tests/windows/action_dialog_xvfb.sh "$wine64_program" build/mingw64/bin/hotsync.exe \
  "$root/build/mingw64/action-dialog.png"

step "done: the Windows part passed in $((SECONDS - started)) seconds"
