#!/usr/bin/env bash
# Makes the Debian package (sormel-hotsync_VERSION_ARCH.deb) and prints its
# path. With no argument it configures and builds a release tree of its own
# (build/release: no tests, no benchmarks, Debian's hardening build flags)
# after installing what the build lacks; with a build folder of the project
# it packages that tree as it is built (the programs are stripped in the
# package).
#
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ "$#" -gt 1 ]; then
  echo "usage: scripts/package.sh [BUILD_DIR]" >&2
  exit 2
fi

if [ "$#" -eq 1 ]; then
  build="$(cd "$1" && pwd)"
  if [ ! -f "$build/CPackConfig.cmake" ]; then
    echo "package: $build is no configured build folder of the project (no CPackConfig.cmake)" >&2
    exit 2
  fi
else
  build="$root/build/release"
  scripts/install-deps.sh >&2
  # Debian's hardening flags, as a Debian package's build has them: every
  # one dpkg-buildflags knows (the stack protector, _FORTIFY_SOURCE, relro
  # and bindnow, ...).
  flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSORMEL_TESTS=OFF -DSORMEL_BENCH=OFF \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" >&2
fi
# What the package holds, built (nothing to do in a tree that is).
cmake --build "$build" --target hotsync sormel sormel_packaging -j "$(nproc 2>/dev/null || echo 2)" >&2

rm -rf "$build/package"
(cd "$build" && cpack -G DEB >&2)
shopt -s nullglob
debs=("$build"/package/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "package: cpack made ${#debs[@]} packages in $build/package, not one" >&2
  exit 1
fi
echo "${debs[0]}"
