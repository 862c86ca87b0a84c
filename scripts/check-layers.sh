#!/usr/bin/env bash
# Checks the layering of the source tree: a folder includes only itself and
# the folders below it (base < platform < timecal < handheld < textfiles <
# session < conduit); host/ includes only base/, platform/, itself and the
# conduit's exported interface (conduit/entries.h, conduit/configure.h); no
# operating-system header and no operating-system #if outside platform/,
# but for the conduit's loader hook (conduit/module_hooks.cpp). Prints each
# breach with its file and line; exit status 1 when there is one.
#
#   scripts/check-layers.sh [ROOT]   (default: the repository)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layers=(base platform timecal handheld textfiles session conduit)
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

os_headers='windows\.h|winbase\.h|io\.h|direct\.h|unistd\.h|dlfcn\.h|fcntl\.h|dirent\.h|pthread\.h|termios\.h|sys/[a-z_]+\.h'
os_macros='_WIN32|_WIN64|__linux__|__APPLE__|__unix__|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__'

breaches=0
breach() {
  echo "layers: $1"
  breaches=$((breaches + 1))
}

for folder in "${layers[@]}" host; do
  [ -d "$folder" ] || continue
  own=$(rank "$folder")
  while IFS= read -r -d '' file; do
    lineno=0
    while IFS= read -r line || [ -n "$line" ]; do
      lineno=$((lineno + 1))
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/([^\"]+)\" ]]; then
        target="${BASH_REMATCH[1]}"
        header="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
        if [ "$folder" = host ]; then
          case "$target" in
            base | platform | host) ;;
            conduit)
              case "$header" in
                conduit/entries.h | conduit/configure.h) ;;
                *) breach "$file:$lineno: host/ includes $header, not part of the conduit's interface" ;;
              esac
              ;;
            *) breach "$file:$lineno: host/ includes $header" ;;
          esac
        else
          theirs=$(rank "$target")
          if [ "$theirs" -gt "$own" ] || { [ "$theirs" -lt 0 ] && [ "$target" != "$folder" ]; }; then
            breach "$file:$lineno: $folder/ includes $header from a layer above it"
          fi
        fi
      fi
      if [ "$folder" != platform ] && [ "$file" != conduit/module_hooks.cpp ]; then
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($os_headers)\> ]]; then
          breach "$file:$lineno: operating-system header <${BASH_REMATCH[1]}> outside platform/"
        fi
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif) ]] && [[ $line =~ ($os_macros) ]]; then
          breach "$file:$lineno: operating-system #if outside platform/"
        fi
      fi
    done <"$file"
  done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done

if [ "$breaches" -gt 0 ]; then
  echo "layers: $breaches breaches"
  exit 1
fi
echo "layers: every include goes down or sideways; no operating-system code outside platform/"
