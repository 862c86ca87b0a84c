#!/usr/bin/env bash
# Checks the layering of the source tree. Each folder below is a layer and
# includes only itself and the layers below it, lowest first:
#
#   base < platform/os < palm/pdb < palm/dlp < palm/link < palm/device <
#   palm/desktop < standins < timecal < handheld < textfiles < session <
#   conduit < office
#
# The conduit's layers (timecal up to conduit) never include palm/: the
# conduit sees the handheld only through the stand-ins. office/, what the
# office sees of its data beside the conduit, includes base/, platform/os,
# timecal/, handheld/, textfiles/ and itself: the conduit's readers, never
# its session or entries, and the conduit's layers never include it. host/
# includes base/, platform/os, palm/, standins/, office/, itself and the
# conduit's exported interface (conduit/entries.h, conduit/configure.h). No
# operating-system header and no operating-system #if outside platform/os
# and standins/ (the stand-ins of Windows libraries), but for the conduit's
# loader hook (conduit/module_hooks.cpp). A folder of sources under platform/ or palm/
# that has no rank is a breach too. Prints each breach with its file and
# line; exit status 1 when there is one.
#
#   scripts/check-layers.sh [ROOT]   (default: the repository)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layers=(base platform/os palm/pdb palm/dlp palm/link palm/device palm/desktop standins
  timecal handheld textfiles session conduit office)
# The conduit's layers: from here up, palm/ is out of sight.
first_conduit_layer=timecal

rank() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

# The layer a header belongs to: the first two parts of its path under
# platform/ and palm/, the first part elsewhere.
layer_of() {
  case "$1" in
    platform/* | palm/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "${1%%/*}" ;;
  esac
}

os_headers='windows\.h|winbase\.h|winsock2\.h|ws2tcpip\.h|io\.h|direct\.h|unistd\.h|dlfcn\.h|fcntl\.h|dirent\.h|pthread\.h|termios\.h|netdb\.h|poll\.h|arpa/[a-z_]+\.h|netinet/[a-z_]+\.h|sys/[a-z_]+\.h'
os_macros='_WIN32|_WIN64|__linux__|__APPLE__|__unix__|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__'

breaches=0
breach() {
  echo "layers: $1"
  breaches=$((breaches + 1))
}

# Every folder of sources under platform/ and palm/ is a ranked layer.
while IFS= read -r -d '' dir; do
  if [ -n "$(find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print -quit)" ] &&
    [ "$(rank "$dir")" -lt 0 ]; then
    breach "$dir/ holds sources but has no place in the layers"
  fi
done < <(find platform palm -mindepth 1 -maxdepth 1 -type d -print0 2>/dev/null | sort -z)

conduit_from=$(rank "$first_conduit_layer")
for folder in "${layers[@]}" host; do
  [ -d "$folder" ] || continue
  own=$(rank "$folder")
  os_allowed=no
  case "$folder" in platform/os | standins) os_allowed=yes ;; esac
  while IFS= read -r -d '' file; do
    lineno=0
    while IFS= read -r line || [ -n "$line" ]; do
      lineno=$((lineno + 1))
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(([a-z_]+)/[^\"]+)\" ]]; then
        header="${BASH_REMATCH[1]}"
        target=$(layer_of "$header")
        theirs=$(rank "$target")
        if [ "$folder" = host ]; then
          case "$target" in
            base | platform/os | palm/* | standins | office | host) ;;
            conduit)
              case "$header" in
                conduit/entries.h | conduit/configure.h) ;;
                *) breach "$file:$lineno: host/ includes $header, not part of the conduit's interface" ;;
              esac
              ;;
            *) breach "$file:$lineno: host/ includes $header" ;;
          esac
          if [[ $target == palm/* ]] && [ "$theirs" -lt 0 ]; then
            breach "$file:$lineno: host/ includes $header, from no layer"
          fi
        elif [ "$folder" = office ]; then
          case "$target" in
            base | platform/os | timecal | handheld | textfiles | office) ;;
            *) breach "$file:$lineno: office/ includes $header: it stands on the conduit's readers only" ;;
          esac
        elif [ "$own" -ge "$conduit_from" ] && [[ $target == palm/* ]]; then
          breach "$file:$lineno: $folder/ includes $header: the conduit's layers never see palm/"
        elif [ "$theirs" -lt 0 ]; then
          [ "$target" = "$folder" ] || breach "$file:$lineno: $folder/ includes $header, from no layer"
        elif [ "$theirs" -gt "$own" ]; then
          breach "$file:$lineno: $folder/ includes $header from a layer above it"
        fi
      fi
      if [ "$os_allowed" = no ] && [ "$file" != conduit/module_hooks.cpp ]; then
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($os_headers)\> ]]; then
          breach "$file:$lineno: operating-system header <${BASH_REMATCH[1]}> outside platform/os and standins/"
        fi
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif) ]] && [[ $line =~ ($os_macros) ]]; then
          breach "$file:$lineno: operating-system #if outside platform/os and standins/"
        fi
      fi
    done <"$file"
  done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done

if [ "$breaches" -gt 0 ]; then
  echo "layers: $breaches breaches"
  exit 1
fi
echo "layers: every include goes down or sideways; the conduit's layers see no palm/; no operating-system code outside platform/os and standins/"
