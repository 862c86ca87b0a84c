#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the test suite need
# and this machine lacks, and the packages named as arguments (the Windows
# part's, say). Run as root on a fresh Debian machine; on a machine that has
# everything it changes nothing.
#
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libinih-dev libcli11-dev
  libusb-1.0-0-dev
  libpalm-perl
  clang libclang-rt-dev
  # The Debian package and its checks (scripts/test-package.sh): udev runs
  # its rules on USB devices that umockdev makes up; logrotate rotates the
  # service's log; systemd-nspawn boots a container that runs the service
  # under systemd.
  dpkg-dev file lintian man-db udev umockdev logrotate systemd-container
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages and not root; run as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
