#!/usr/bin/env bash
# The Debian package as a user gets it: made from a built tree
# (scripts/package.sh), checked with lintian and against its file list
# (packaging/sormel-hotsync.files), installed with dpkg, then used as
# installed: hotsync --version, the packaged configuration checked, the unit
# verified and its sandbox rated, the udev rules run by udev on simulated USB
# handhelds, a Network HotSync on loopback, the service run as its user
# serving one and its log rotated, the service under systemd in a container
# where one boots; then purged:
# nothing of it may be left but the sormel user and what the HotSync wrote.
#
# Installing needs root and dpkg: without dpkg it is skipped, without root
# only the package and its checks are made. A machine that has the package
# installed already is refused (remove it first).
#
#   scripts/test-package.sh [BUILD_DIR]    (default: build/default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-$root/build/default}"
package=sormel-hotsync

say() { echo "package: $*"; }
fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

if ! command -v dpkg >/dev/null || ! command -v dpkg-deb >/dev/null; then
  say "SKIPPED, no dpkg on this machine: the Debian package is neither made nor tried"
  exit 0
fi

scratch="$(mktemp -d)"
chmod 755 "$scratch"
installed=0
serve_pid=""
listen_pid=""
cleanup() {
  local status=$?
  for pid in "$serve_pid" "$listen_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "$installed" = 1 ]; then
    dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

# --- the package -----------------------------------------------------------
deb="$(scripts/package.sh "$build")"
say "made $deb"
version="$(dpkg-deb -f "$deb" Version)"
project_version="$(sed -n 's/^project(sormel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$project_version" ] || fail "no project version in CMakeLists.txt"
[ "$version" = "$project_version" ] ||
  fail "the package's version is $version, the project's $project_version"
[ "$(basename "$deb")" = "${package}_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "the package is named $(basename "$deb")"
case "$(dpkg-deb -f "$deb" Depends)" in
  *libusb-1.0-0*) ;;
  *) fail "Depends names no libusb: $(dpkg-deb -f "$deb" Depends)" ;;
esac

# Its files, names only: the same from every build, as the list in the tree.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$scratch/files"
if ! diff -u packaging/sormel-hotsync.files "$scratch/files" >"$scratch/files.diff"; then
  cat "$scratch/files.diff" >&2
  fail "the package's files differ from packaging/sormel-hotsync.files (above: - the list, + the package)"
fi
if grep -q '^/usr/local' "$scratch/files"; then fail "the package has files under /usr/local"; fi
say "files as packaging/sormel-hotsync.files ($(wc -l <"$scratch/files") entries)"

if ! command -v lintian >/dev/null; then
  fail "no lintian (scripts/install-deps.sh installs it)"
fi
# Every error and every warning fails: each is mended, or overridden with its
# reason in packaging/.
if ! lintian --fail-on error,warning --pedantic --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1; then
  cat "$scratch/lintian" >&2
  fail "lintian"
fi
grep -v '^running with root privileges' "$scratch/lintian" || true
say "lintian: no errors, no warnings"
dpkg-deb -x "$deb" "$scratch/deb"
# Debian's hardening build flags: lintian -I names none of its hardening
# tags on a package whose tree was built with them (scripts/package.sh's own
# release tree is; a build folder of a preset is not).
lintian -I --tag-display-limit 0 "$deb" >"$scratch/lintian-info" 2>&1 || true
hardening="$(grep -o 'hardening-[a-z-]*' "$scratch/lintian-info" | sort -u | tr '\n' ' ' || true)"
if grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-D_FORTIFY_SOURCE' "$build/CMakeCache.txt"; then
  [ -z "$hardening" ] || fail "lintian -I names hardening tags: $hardening"
  say "lintian -I: no hardening tag"
else
  say "lintian -I hardening tags: not checked, $build was built without Debian's build flags (scripts/package.sh with no argument builds with them)${hardening:+; lintian names $hardening}"
fi

# The unit's sandbox, as systemd rates it: at most 2.0 (Debian's own
# daemons rate from 1.2 to 3.0).
if ! command -v systemd-analyze >/dev/null; then
  say "the unit's exposure: SKIPPED, no systemd-analyze on this machine"
else
  systemd-analyze security --offline=true --no-pager \
    "$scratch/deb/usr/lib/systemd/system/sormel-hotsync.service" >"$scratch/security" 2>&1 || true
  exposure="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$scratch/security")"
  [ -n "$exposure" ] || { cat "$scratch/security" >&2; fail "systemd-analyze security gave no exposure"; }
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    { cat "$scratch/security" >&2; fail "the unit's exposure is $exposure, above 2.0"; }
  say "systemd-analyze security --offline=true: the unit's exposure is $exposure (at most 2.0)"
fi

# The package's manual pages (from the package itself: a machine may keep
# dpkg from installing manual pages) render without a warning and name every
# command and option the packaged hotsync's help lists.
hotsync_help="$scratch/deb/usr/bin/hotsync"
for page in "$scratch"/deb/usr/share/man/man1/hotsync.1.gz "$scratch"/deb/usr/share/man/man5/hotsync-serve.ini.5.gz; do
  [ -f "$page" ] || fail "no ${page#"$scratch/deb"} in the package"
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man warns about ${page#"$scratch/deb"}: $warnings"
done
zcat "$scratch/deb/usr/share/man/man1/hotsync.1.gz" | sed 's/\\-/-/g' >"$scratch/hotsync.1"
commands="$("$hotsync_help" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')"
[ -n "$commands" ] || fail "hotsync --help lists no commands"
for command in $commands; do
  grep -q "^\.SS \"hotsync $command\"" "$scratch/hotsync.1" || fail "hotsync(1) has no section for hotsync $command"
  "$hotsync_help" "$command" --help | grep -oE '^ +(-[a-z],)?--[a-z-]+' | sed 's/.*--/--/' |
    while read -r option; do
      grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" "$scratch/hotsync.1" ||
        fail "hotsync(1) does not name $option of hotsync $command"
    done
done
# hotsync-serve.ini(5) describes every key hotsync serve reads: the keys as
# hotsync names them when it meets one it does not know.
zcat "$scratch/deb/usr/share/man/man5/hotsync-serve.ini.5.gz" | sed 's/\\-/-/g' >"$scratch/serve.5"
printf '[serve]\nno_such_key = 1\n[user Somebody]\nno_such_key = 1\n' >"$scratch/keys.ini"
"$hotsync_help" serve --check "$scratch/keys.ini" >/dev/null 2>"$scratch/keys.err" || true
keys="$(sed -n 's/.*no_such_key: unknown key of .*(\(.*\))$/\1/p' "$scratch/keys.err" | tr ',' '\n' | tr -d ' ')"
[ "$(echo "$keys" | grep -c .)" -ge 15 ] || fail "hotsync serve --check names too few keys: $(cat "$scratch/keys.err")"
for key in $keys; do
  grep -q "^\.BI $key \"" "$scratch/serve.5" || fail "hotsync-serve.ini(5) does not describe the key $key"
done
say "the manual pages render without warnings and name every command, option and key"

# The README installs this package by its name.
grep -qF "sudo apt install ./$(basename "$deb")" README.md ||
  fail "README.md does not say: sudo apt install ./$(basename "$deb")"

if [ "$(id -u)" -ne 0 ]; then
  say "SKIPPED the install and what follows: not root"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
  fail "$package is installed on this machine already; purge it first (dpkg --purge $package)"
fi

# --- installed -------------------------------------------------------------
installed=1
dpkg -i "$deb" >"$scratch/dpkg-i" 2>&1 || { cat "$scratch/dpkg-i" >&2; fail "dpkg -i"; }
say "installed"

[ "$(command -v hotsync)" = /usr/bin/hotsync ] || fail "hotsync is $(command -v hotsync), not /usr/bin/hotsync"
/usr/bin/hotsync --version >"$scratch/version" || fail "hotsync --version"
cat "$scratch/version"
[ "$(head -n 1 "$scratch/version")" = "hotsync $version" ] || fail "hotsync --version does not say $version"
grep -q '^conduit: Sormel, version .*/usr/lib/sormel/libsormel.so)$' "$scratch/version" ||
  fail "hotsync does not load the installed conduit /usr/lib/sormel/libsormel.so"

id sormel >/dev/null 2>&1 || fail "no sormel user"
getent group sormel >/dev/null || fail "no sormel group"
id -nG sormel | tr ' ' '\n' | grep -qx plugdev || fail "the sormel user is not in the plugdev group"
[ "$(stat -c '%U:%G %a' /var/lib/sormel)" = "sormel:sormel 750" ] ||
  fail "/var/lib/sormel is $(stat -c '%U:%G %a' /var/lib/sormel)"

/usr/bin/hotsync serve --check /etc/sormel/serve.ini >"$scratch/check" 2>&1 ||
  { cat "$scratch/check" >&2; fail "hotsync serve --check /etc/sormel/serve.ini"; }
# Run by root on the file the unit serves, the check reads the unit too.
grep -qx 'unit: /usr/lib/systemd/system/sormel-hotsync.service: the service (user sormel) may write in every folder above' "$scratch/check" ||
  { cat "$scratch/check" >&2; fail "hotsync serve --check did not check the folders under the installed unit"; }
say "the packaged configuration checks, its folders writable by the service under its unit"

# The example user's folder is made by the first install alone: once
# removed, neither a boot's tmpfiles nor an upgrade brings it back.
example=/var/lib/sormel/palm-user
[ "$(stat -c '%U:%G %a' "$example/win.ini" 2>/dev/null)" = "sormel:sormel 640" ] ||
  fail "the install made no example profile $example/win.ini of the sormel user"
mv "$example" "$scratch/example-user"
systemd-tmpfiles --create sormel-hotsync.conf || fail "systemd-tmpfiles --create sormel-hotsync.conf"
dpkg -i "$deb" >"$scratch/dpkg-upgrade" 2>&1 || { cat "$scratch/dpkg-upgrade" >&2; fail "dpkg -i over the installed package"; }
[ ! -e "$example" ] || fail "the removed $example came back (tmpfiles or an upgrade)"
mv "$scratch/example-user" "$example"
say "a removed example user's folder stays removed through tmpfiles and an upgrade"

unit=/usr/lib/systemd/system/sormel-hotsync.service
systemd-analyze verify "$unit" >"$scratch/verify" 2>&1 || { cat "$scratch/verify" >&2; fail "systemd-analyze verify"; }
if [ -s "$scratch/verify" ]; then
  cat "$scratch/verify" >&2
  fail "systemd-analyze verify warns about the unit"
fi
for line in 'ExecStartPre=/usr/bin/hotsync serve --check /etc/sormel/serve.ini' \
  'ExecStart=/usr/bin/hotsync serve --config /etc/sormel/serve.ini' \
  'ExecReload=/usr/bin/hotsync serve --check /etc/sormel/serve.ini' 'RestartPreventExitStatus=78'; do
  grep -qxF "$line" "$unit" || fail "the unit has no line $line"
done
enabled="$(systemctl is-enabled sormel-hotsync.service 2>/dev/null || true)"
[ "$enabled" = disabled ] || fail "the unit is '$enabled' after the install, not disabled"
say "the unit verifies and is not enabled"

# --- the udev rules --------------------------------------------------------
rules=/usr/lib/udev/rules.d/60-sormel-hotsync.rules
if ! command -v udevadm >/dev/null; then
  say "udev rules: SKIPPED, no udevadm on this machine"
else
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" || fail "udevadm verify $rules"
    say "udevadm verify: the rules are well-formed"
  else
    say "udevadm verify: SKIPPED, this udevadm ($(udevadm --version)) has no verify (systemd 253 and later have it)"
  fi
  # udev itself runs the installed rules on a USB device made up for each
  # vendor and product id of hotsync's table as the source has it (read here
  # apart from the program that writes the rules), and on one of no
  # handheld: each handheld's node is plugdev's, the other is left alone.
  if ! command -v umockdev-run >/dev/null; then
    say "udev rules on simulated devices: SKIPPED, no umockdev-run (package umockdev)"
  else
    sed -n '/^constexpr KnownHandheld kKnownHandhelds\[\] = {/,/^};/p' palm/link/usb_handheld.cpp |
      grep -oE '^ *\{0x[0-9A-Fa-f]{4}, 0x[0-9A-Fa-f]{4},' | grep -oE '0x[0-9A-Fa-f]{4}' |
      sed 's/^0x//' | tr 'A-F' 'a-f' | paste - - >"$scratch/ids"
    [ "$(wc -l <"$scratch/ids")" -ge 30 ] ||
      fail "read only $(wc -l <"$scratch/ids") ids from the table in palm/link/usb_handheld.cpp"
    plugdev_gid="$(getent group plugdev | cut -d: -f3)"
    # The GROUP and MODE udev gives a made-up device with these ids, as
    # "GROUP MODE" ("- -" when no rule of the package sets them).
    udev_gives() {
      local vendor="$1" product="$2" file="$scratch/device.umockdev" out="$scratch/udev.out"
      printf '%s\n' \
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4" "N: bus/usb/001/002" \
        "E: DEVNAME=/dev/bus/usb/001/002" "E: DEVTYPE=usb_device" "E: DRIVER=usb" \
        "E: PRODUCT=$vendor/$product/100" "E: BUSNUM=001" "E: DEVNUM=002" \
        "E: MAJOR=189" "E: MINOR=1" "E: SUBSYSTEM=usb" \
        "A: idVendor=$vendor" "A: idProduct=$product" "A: busnum=1" "A: devnum=2" >"$file"
      umockdev-run --device "$file" -- \
        udevadm test --action=add /sys/devices/pci0000:00/0000:00:14.0/usb1/1-4 >"$out" 2>&1 ||
        fail "udevadm test on a simulated $vendor:$product: $(tail -n 3 "$out")"
      grep -q "Reading rules file: $rules" "$out" || fail "udevadm test did not read $rules"
      local group mode
      group="$(grep -E ' GROUP [0-9]+$' "$out" | tail -n 1)"
      mode="$(grep -E ' MODE [0-7]+$' "$out" | tail -n 1)"
      case "$group" in *"$rules:"*) group="${group##* }" ;; *) group=- ;; esac
      case "$mode" in *"$rules:"*) mode="${mode##* }" ;; *) mode=- ;; esac
      echo "$group $mode"
    }
    count=0
    while read -r vendor product; do
      gives="$(udev_gives "$vendor" "$product")"
      [ "$gives" = "$plugdev_gid 0660" ] ||
        fail "udev gives the handheld $vendor:$product '$gives' (GROUP MODE), not '$plugdev_gid 0660' (plugdev)"
      count=$((count + 1))
    done <"$scratch/ids"
    gives="$(udev_gives 1d6b 0002)"
    [ "$gives" = "- -" ] || fail "udev gives a USB hub (1d6b:0002) '$gives' from $rules"
    say "udev gives the simulated device node of each of the table's $count handhelds group plugdev (gid $plugdev_gid), mode 0660, and no other device"
  fi
fi

# --- a Network HotSync on loopback by the installed hotsync ---------------
make_example="$build/bin/make_example"
[ -x "$make_example" ] || fail "no $make_example to make the example handheld with"
work="$scratch/sync"
mkdir -p "$work"
cp -R examples/data "$work/data"
printf '[Sormel]\nDatabasePath=%s/data/sormel.mdb\n' "$work" >"$work/win.ini"
"$make_example" "$work/handheld" >/dev/null
events_before="$(wc -l <"$work/data/Events.TXT")"

# The port the listener took: its listening: line says.
wait_for_port() {
  local file="$1" pid="$2" line
  for _ in $(seq 1 100); do
    line="$(grep -m 1 '^[^:]*listening: ' "$file" 2>/dev/null || true)"
    if [ -n "$line" ]; then
      echo "$line" | sed -n 's/.*, port \([0-9]*\),.*/\1/p'
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "the listener ended: $(cat "$file")"
    sleep 0.1
  done
  fail "no listening: line within 10 s: $(cat "$file")"
}

(cd "$work" && exec /usr/bin/hotsync sync --listen 127.0.0.1:0 --timeout 60 --profile win.ini) \
  >"$work/desktop.out" 2>&1 &
listen_pid=$!
port="$(wait_for_port "$work/desktop.out" "$listen_pid")"
/usr/bin/hotsync handheld --connect "127.0.0.1:$port" --handheld "$work/handheld" \
  --user "Jane Doe" --timeout 60 >"$work/handheld.out" 2>&1 ||
  { cat "$work/desktop.out" "$work/handheld.out" >&2; fail "hotsync handheld against the installed hotsync sync"; }
status=0
wait "$listen_pid" || status=$?
listen_pid=""
[ "$status" -eq 0 ] || { cat "$work/desktop.out" >&2; fail "hotsync sync --listen exited $status"; }
grep -qx 'result: 0 (no error)' "$work/desktop.out" || { cat "$work/desktop.out" >&2; fail "no result 0"; }
events_after="$(wc -l <"$work/data/Events.TXT")"
[ "$events_after" -gt "$events_before" ] || fail "the HotSync added no line to Events.TXT"
say "a Network HotSync on loopback: result 0, $((events_after - events_before)) event lines added"

# --- the service, run by hand as its user, with the packaged configuration
# on a free loopback port --------------------------------------------------
sed 's/^listen = .*/listen = 127.0.0.1:0/' /etc/sormel/serve.ini >"$scratch/serve.ini"
chmod 644 "$scratch/serve.ini"
"$make_example" "$scratch/palm-user" >/dev/null
setpriv --reuid=sormel --regid=sormel --init-groups -- \
  /usr/bin/hotsync serve --config "$scratch/serve.ini" >"$scratch/serve.out" 2>&1 &
serve_pid=$!
port="$(wait_for_port "$scratch/serve.out" "$serve_pid")"
/usr/bin/hotsync handheld --connect "127.0.0.1:$port" --handheld "$scratch/palm-user" \
  --user "Palm User" --timeout 60 >"$scratch/served.out" 2>&1 ||
  { cat "$scratch/serve.out" "$scratch/served.out" >&2; fail "hotsync handheld against the service"; }
log=/var/lib/sormel/serve.jsonl
for _ in $(seq 1 100); do
  grep -q '"event":"hotsync"' "$log" 2>/dev/null && break
  sleep 0.1
done
# The log rotated by the packaged logrotate configuration, then SIGHUP (as
# its postrotate sends under systemd): the service writes the new file, and
# the rotated one keeps the HotSync's line, whole. A configuration with a
# problem is then refused, in the log and on standard error.
wait_for_log() {
  for _ in $(seq 1 100); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$log" "$scratch/serve.out" >&2
  fail "no $1 line in $log"
}
logrotate -f -s "$scratch/logrotate.status" /etc/logrotate.d/sormel-hotsync >"$scratch/logrotate" 2>&1 ||
  { cat "$scratch/logrotate" >&2; fail "logrotate -f /etc/logrotate.d/sormel-hotsync"; }
[ -s "$log.1" ] || fail "logrotate left no $log.1"
kill -HUP "$serve_pid"
wait_for_log '"event":"reload"'
grep -q '"event":"hotsync"' "$log" && fail "the new log has the HotSync before the rotation"
[ "$(tail -c 2 "$log.1")" = "}" ] || fail "the rotated log's last line is not whole: $(tail -c 80 "$log.1")"
echo 'colour = blue' >>"$scratch/serve.ini"
kill -HUP "$serve_pid"
wait_for_log '"event":"reload refused"'
grep -q '^hotsync: serve: reload refused, the configuration in use stays:$' "$scratch/serve.out" ||
  { cat "$scratch/serve.out" >&2; fail "a refused reload was not said on standard error"; }
say "the log rotated by logrotate and SIGHUP: a new file from then on; a bad configuration refused out loud"

kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
[ "$status" -eq 0 ] || { cat "$scratch/serve.out" >&2; fail "the service exited $status on SIGTERM"; }
grep -q '"event":"hotsync","user":"Palm User","transport":"network","peer":"127.0.0.1:[0-9]*","result":0,' "$log.1" ||
  { cat "$log.1" "$scratch/serve.out" >&2; fail "the service logged no HotSync of Palm User with result 0"; }
[ "$(stat -c %U "$log")" = sormel ] || fail "the service's log is not the sormel user's"
[ "$(stat -c %U /var/lib/sormel/palm-user/Sormel.log)" = sormel ] ||
  fail "the HotSync did not run as the sormel user in /var/lib/sormel/palm-user"
say "the service, as the sormel user, served Palm User's Network HotSync from loopback: result 0"

# --- under systemd ---------------------------------------------------------
# The packaged unit as systemd runs it, in a container booted from this
# machine's /usr (systemd-nspawn --volatile=yes: a fresh /etc and /var, the
# installed package's files and the sormel user made at boot as on a
# machine's first boot): started, a Network HotSync served, the log rotated
# by logrotate, a reload with a bad configuration refused and said, and a
# start with it failing without a restart loop. Where no container boots
# here, skipped, with the reason.
under_systemd() {
  local box="$scratch/nspawn" out
  if ! command -v systemd-nspawn >/dev/null; then
    say "under systemd: SKIPPED, no systemd-nspawn (package systemd-container)"
    return 0
  fi
  mkdir -p "$box/sormel" "$box/logrotate.d"
  chmod 755 "$box"
  cp /etc/sormel/serve.ini "$box/sormel/serve.ini"
  cp /etc/logrotate.d/sormel-hotsync "$box/logrotate.d/"
  "$make_example" "$box/handheld" >/dev/null
  cat >"$box/ci.sh" <<'SCRIPT'
#!/bin/sh
# Inside the container: each step says what it checks (the commands' own
# output goes to steps.log); the first that fails ends the script.
exec >/ci/result 2>&1
set -u
touch /ci/booted
fail() { echo "FAILED: $*"; tail -n 20 /ci/steps.log; journalctl -u sormel-hotsync --no-pager | tail -n 20; systemctl poweroff --no-block; exit 1; }
install -d -o sormel -g sormel -m 750 /var/lib/sormel/palm-user
printf '[Sormel]\nDatabasePath=/var/lib/sormel/palm-user/sormel.mdb\n' >/var/lib/sormel/palm-user/win.ini
chown sormel:sormel /var/lib/sormel/palm-user/win.ini
systemctl start sormel-hotsync 2>>/ci/steps.log || fail "systemctl start sormel-hotsync"
for _ in $(seq 1 100); do
  journalctl -u sormel-hotsync --no-pager | grep -q 'listening: 127.0.0.1, port 14238' && break
  sleep 0.1
done
hotsync handheld --connect 127.0.0.1:14238 --handheld /ci/handheld --user "Palm User" --timeout 60 \
  >>/ci/steps.log 2>&1 ||
  fail "hotsync handheld against the service under systemd"
log=/var/lib/sormel/serve.jsonl
wait_for() {
  for _ in $(seq 1 100); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_for '"event":"hotsync","user":"Palm User","transport":"network".*"result":0,' $log ||
  fail "no HotSync of Palm User with result 0 in $log"
echo "served: a Network HotSync, result 0"
logrotate -f -s /ci/logrotate.status /etc/logrotate.d/sormel-hotsync 2>>/ci/steps.log || fail "logrotate -f"
wait_for '"event":"reload"' $log || fail "no reload line in the new $log after logrotate"
grep -q '"event":"hotsync"' $log.1 || fail "the rotated $log.1 lost the HotSync's line"
echo "rotated: logrotate's SIGHUP made the service write a new log"
echo 'colour = blue' >>/etc/sormel/serve.ini
systemctl reload sormel-hotsync 2>>/ci/steps.log && fail "systemctl reload succeeded with a bad configuration"
systemctl is-active --quiet sormel-hotsync || fail "the service stopped on a refused reload"
journalctl -u sormel-hotsync --no-pager | grep -q 'colour: unknown key' ||
  fail "the journal does not say why the reload was refused"
echo "reload refused: systemctl reload failed, the journal says why, the service runs on"
systemctl restart sormel-hotsync 2>>/ci/steps.log && fail "systemctl restart succeeded with a bad configuration"
# Failed for good (no restart to come) within the start limit's tries.
for _ in $(seq 1 450); do
  systemctl is-failed --quiet sormel-hotsync && break
  sleep 0.1
done
systemctl is-failed --quiet sormel-hotsync ||
  fail "a bad configuration at start: the unit is $(systemctl is-active sormel-hotsync) after 45 s, not failed"
echo "start refused: the unit failed ($(systemctl show -P Result sormel-hotsync)) after $(systemctl show -P NRestarts sormel-hotsync) restarts, and stays so"
echo PASSED
systemctl poweroff --no-block
SCRIPT
  printf '%s\n' '[Unit]' 'Description=The package test inside the container' \
    'After=basic.target' '[Service]' 'Type=oneshot' 'ExecStart=/bin/sh /ci/ci.sh' >"$box/sormel-ci.service"
  printf '%s\n' '[Unit]' 'Description=The package test' 'Requires=basic.target sormel-ci.service' \
    'After=basic.target' >"$box/sormel-ci.target"
  out="$box/nspawn.out"
  # The container has no network but its loopback: nothing waits for one.
  timeout 180 systemd-nspawn --quiet --directory=/ --volatile=yes --register=no --keep-unit \
    --private-network --machine="sormel-ci-$$" \
    --bind="$box:/ci" --bind="$box/sormel:/etc/sormel" --bind-ro="$box/logrotate.d:/etc/logrotate.d" \
    --bind-ro="$box/sormel-ci.service:/etc/systemd/system/sormel-ci.service" \
    --bind-ro="$box/sormel-ci.target:/etc/systemd/system/sormel-ci.target" \
    --boot -- systemd.unit=sormel-ci.target systemd.firstboot=off \
    systemd.mask=systemd-networkd-wait-online.service systemd.mask=systemd-networkd.service \
    >"$out" 2>&1 || true
  if [ ! -e "$box/booted" ]; then
    say "under systemd: SKIPPED, no container boots here: $(grep -v '^$' "$out" | tail -n 2 | tr '\n' ' ')"
    return 0
  fi
  if ! grep -qx PASSED "$box/result" 2>/dev/null; then
    cat "$box/result" >&2 2>/dev/null || tail -n 30 "$out" >&2
    fail "the service under systemd"
  fi
  sed 's/^/package: under systemd: /' "$box/result" | grep -v ': PASSED$'
}
under_systemd

# --- purged ----------------------------------------------------------------
# What the served HotSync wrote is the user's data: the purge keeps it, byte
# for byte, and says so; everything else of the package goes.
events=/var/lib/sormel/palm-user/Events.TXT
[ -s "$events" ] || fail "the served HotSync wrote no $events"
cp "$events" "$scratch/events-before-purge"
dpkg-query -L "$package" | sort >"$scratch/owned"
dpkg --purge "$package" >"$scratch/purge" 2>&1 || { cat "$scratch/purge" >&2; fail "dpkg --purge"; }
installed=0
cmp -s "$events" "$scratch/events-before-purge" ||
  fail "the purge did not keep the served user's events file $events as it was"
grep -q "/var/lib/sormel is kept" "$scratch/purge" ||
  { cat "$scratch/purge" >&2; fail "the purge kept /var/lib/sormel without saying so"; }
for path in /var/lib/sormel/serve.jsonl /var/lib/sormel/serve.jsonl.1 /var/lib/sormel/serve-state.ini \
  /var/lib/sormel/palm-user/win.ini; do
  [ ! -e "$path" ] || fail "the purge left the package's $path"
done
say "purged: the served user's events file kept as it was, and said so"
# The kept data is this test's: removed before the machine is looked over.
rm -rf /var/lib/sormel
left=""
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # Folders of the system that other packages share stay.
  [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(dpkg-query -S "$path" 2>/dev/null)" ] && continue
  left="$left $path"
done < <(cat "$scratch/owned" "$scratch/files" | sort -u)
for path in /etc/sormel /var/lib/sormel /usr/lib/sormel /usr/share/doc/$package; do
  [ -e "$path" ] && left="$left $path"
done
[ -z "$left" ] || fail "the purge left:$left"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
  fail "dpkg still knows $package: $(dpkg-query -W -f='${Status}' "$package")"
fi
id sormel >/dev/null 2>&1 || fail "the purge removed the sormel user (Debian keeps system users)"
say "purged: no file of the package, no /etc/sormel, no /usr/lib/sormel; the sormel user stays"
