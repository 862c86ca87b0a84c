#!/usr/bin/env bash
# Reads the export and import tables of the Windows build's DLLs and programs
# (objdump -p) and checks them against the host's contract:
#   check_dll_tables.sh OBJDUMP BIN_DIR
#  - Sormel.dll exports exactly OpenConduit, GetConduitName,
#    GetConduitVersion, GetConduitInfo, CfgConduit and ConfigureConduit, by
#    name, undecorated, and nothing else;
#  - it imports from SYNC20.dll ordinals 22, 23, 26, 28, 32, 36 and 41 and
#    SyncGetDBRecordCount by name, from HSLOG20.dll ordinal 52, from
#    PalmCmn.dll ordinals 2 and 3, from PDCMN21.dll InitPdcmn5DLL and the
#    action dialog's members, and nothing else from them;
#  - the stand-in DLLs offer those ordinals without names (NONAME), so that
#    only an import by ordinal finds them;
#  - none of the DLLs and programs we ship needs a runtime DLL of the
#    compiler (libstdc++, libgcc, winpthread): only Windows' own DLLs and ours
#    (and Windows' sockets, WS2_32.dll, for hotsync.exe alone).
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: check_dll_tables.sh OBJDUMP BIN_DIR" >&2
  exit 2
fi
objdump="$1"
bin="$2"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# One line per export: "ORDINAL NAME", NAME "-" for an export without name.
exports_of() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; in_eat = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
    /^[[:space:]]*$/ { in_eat = 0; in_names = 0; next }
    in_eat && /\+base\[/ {
      line = $0; sub(/.*\+base\[ */, "", line); sub(/\].*/, "", line); ordinals[line + 0] = 1
    }
    in_names && /^\t\[/ {
      index_ = $0; sub(/^\t\[ */, "", index_); sub(/\].*/, "", index_)
      name = $0; sub(/^\t\[[ 0-9]*\] /, "", name)
      names[index_ + base] = name
    }
    END { for (o in ordinals) print o, ((o in names) ? names[o] : "-") }' | sort -n
}

# One line per import: "DLL ord N" or "DLL name NAME".
imports_of() {
  "$objdump" -p "$1" | awk '
    function hex(text,    i, value) {
      value = 0
      for (i = 1; i <= length(text); ++i) {
        value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
      }
      return value
    }
    /^\tDLL Name: / { dll = $3; next }
    /^[[:space:]]*$/ { dll = ""; next }
    dll != "" && /^\t[0-9a-fA-F]+\t/ {
      if ($NF == "<none>") {
        printf "%s ord %d\n", dll, hex(substr($1, length($1) - 3))
      } else {
        printf "%s name %s\n", dll, $NF
      }
    }' | sort
}

expect_same() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
  fi
}

for file in Sormel.dll SYNC20.dll HSLOG20.dll PalmCmn.dll PDCMN21.dll hotsync.exe make_example.exe; do
  [ -f "$bin/$file" ] || fail "$bin/$file was not built"
done
((failures == 0)) || exit 1

# --- Sormel.dll -------------------------------------------------------------
expect_same "Sormel.dll exports" \
  "$(printf '%s\n' CfgConduit ConfigureConduit GetConduitInfo GetConduitName GetConduitVersion \
       OpenConduit)" \
  "$(exports_of "$bin/Sormel.dll" | awk '{print $2}' | sort)"

imports=$(imports_of "$bin/Sormel.dll")
expect_same "Sormel.dll imports from SYNC20.dll" \
  "$(printf '%s\n' 'SYNC20.dll name SyncGetDBRecordCount' 'SYNC20.dll ord 22' 'SYNC20.dll ord 23' \
       'SYNC20.dll ord 26' 'SYNC20.dll ord 28' 'SYNC20.dll ord 32' 'SYNC20.dll ord 36' \
       'SYNC20.dll ord 41' | sort)" \
  "$(grep '^SYNC20.dll ' <<<"$imports")"
expect_same "Sormel.dll imports from HSLOG20.dll" "HSLOG20.dll ord 52" \
  "$(grep '^HSLOG20.dll ' <<<"$imports")"
expect_same "Sormel.dll imports from PalmCmn.dll" \
  "$(printf '%s\n' 'PalmCmn.dll ord 2' 'PalmCmn.dll ord 3')" \
  "$(grep '^PalmCmn.dll ' <<<"$imports")"
pdcmn=$(grep '^PDCMN21.dll ' <<<"$imports")
grep -qx 'PDCMN21.dll name InitPdcmn5DLL' <<<"$pdcmn" || fail "Sormel.dll does not import InitPdcmn5DLL"
# The dialog is created from the conduit: its constructor (Itanium C++ names).
grep -q '^PDCMN21.dll name _ZN17CHotSyncActionDlgC[12]E' <<<"$pdcmn" ||
  fail "Sormel.dll does not import the action dialog's constructor"
others=$(grep -v -e '^PDCMN21.dll name InitPdcmn5DLL$' -e '^PDCMN21.dll name _ZN17CHotSyncActionDlg' \
  -e '^PDCMN21.dll name _ZN11CBaseDialog' <<<"$pdcmn")
expect_same "Sormel.dll imports from PDCMN21.dll beyond InitPdcmn5DLL and the dialog" "" "$others"

# --- The stand-ins: the ordinals carry no names -----------------------------
expect_same "SYNC20.dll exports" \
  "$(printf '%s\n' '22 -' '23 -' '24 SyncGetDBRecordCount' '26 -' '28 -' '32 -' '36 -' '41 -' \
       | sort)" \
  "$(exports_of "$bin/SYNC20.dll" | grep -v ' SyncHost')"
expect_same "HSLOG20.dll ordinal 52" "52 -" "$(exports_of "$bin/HSLOG20.dll" | grep '^52 ')"
expect_same "PalmCmn.dll exports" "$(printf '%s\n' '2 -' '3 -')" \
  "$(exports_of "$bin/PalmCmn.dll")"

# --- Nothing but Windows' DLLs and ours -------------------------------------
# The sync host alone also has Windows' sockets, for the Network HotSync.
allowed='^(KERNEL32|msvcrt|USER32|SYNC20|HSLOG20|PalmCmn|PDCMN21)\.dll$'
for file in "$bin"/{Sormel,SYNC20,HSLOG20,PalmCmn,PDCMN21}.dll "$bin"/{hotsync,make_example}.exe; do
  while read -r dll; do
    [[ "$dll" =~ $allowed ]] && continue
    [[ "$(basename "$file")" = hotsync.exe && "$dll" = WS2_32.dll ]] && continue
    fail "$(basename "$file") needs $dll"
  done < <("$objdump" -p "$file" | awk '/^\tDLL Name: / {print $3}' | sort -u)
done

if ((failures > 0)); then
  echo "$failures check(s) of the DLL tables failed"
  exit 1
fi
echo "DLL tables as the host expects them ($(basename "$objdump"), $bin)"
