#!/usr/bin/env bash
# armhf-tool-check.sh NATIVE_BUILD ARMHF_BUILD SYSROOT: the armhf updater,
# under qemu-arm, against our native simulator and update server on this
# namespace's address: usage, BIRD file checks, discovery over TCP/IP, and
# a whole fetch-and-update. Run through tools/run-in-netns.sh; everything
# it starts is stopped on exit. Exit status 0 when every step did what it
# should.
set -euo pipefail
[ "${HELMSPIRE_IN_NETNS:-}" = "1" ] || { echo "run me through tools/run-in-netns.sh" >&2; exit 2; }
native=$(realpath "$1")
armhf=$(realpath "$2")
sysroot=$(realpath "$3")
work=$(mktemp -d /tmp/helmspire-armhf.XXXXXX)
source "$(dirname "$0")/scene-helpers.sh"

fail() { echo "armhf check: $*" >&2; exit 1; }

updater() { timeout 120 qemu-arm -L "$sysroot" "$armhf/app/updater" "$@" -i "$work/store"; }

file "$armhf/app/updater" | grep -q "ARM, EABI5" || fail "$armhf/app/updater is not an armhf program"

updater -h >"$work/help.out" 2>&1 || fail "-h failed"
grep -q "Parameters to commands:" "$work/help.out" || fail "-h shows no parameters"

dir=$work/server/devices/40F5849A
mkdir -p "$dir"
for number in 1000 1001; do
  "$native/tools/bird/bird-maker" - "$dir/$number.bird" <<DESCRIPTION
loader 0x20000000 pattern=A55A:2048
firmware 0x00010000 pattern=C0$number:1048576
info build=$number version=2.12.$((number - 996)) serial=40F5849A model=HS-CTL4
DESCRIPTION
  echo "$number;2.12.$((number - 996))" >>"$dir/builds"
done
echo "1001 fw-armhf" >"$dir/latest"

updater -C -f "$dir/1001.bird" --json >"$work/check.json" || fail "-C refused a sound file"
grep -q '"sound": true' "$work/check.json" || fail "-C --json does not say sound"
head -c 100 "$dir/1001.bird" >"$work/cut.bird"
if updater -C -f "$work/cut.bird" >/dev/null 2>&1; then fail "-C accepted a truncated file"; fi

start_update_server "$native"

cat >"$work/module.conf" <<'CONFIG'
[module]
transport = tcp
listen = 192.0.2.1
discovery = true
serial = 40F5849A
model = 12
address = 6
version = 2.12.4
build = 1000
next_version = 2.12.5
next_build = 1001
name = Bench controller
uei_bytes = true
CONFIG
start_simulator "$native" "$work/module.conf"

updater -D -t TCP >"$work/before.out" || fail "-D -t TCP failed"
grep -q "40F5849A .*2.12.4 (      1000)" "$work/before.out" || fail "module not discovered: $(cat "$work/before.out")"
updater -G -U -d 40F5849A -u "$url" >"$work/update.out" 2>&1 || fail "update failed: $(tail -5 "$work/update.out")"
updater -D -t TCP >"$work/after.out" || fail "-D -t TCP failed after the update"
grep -q "40F5849A .*2.12.5 (      1001)" "$work/after.out" || fail "module not on the new build: $(cat "$work/after.out")"
echo "armhf check: usage, file checks, discovery and a 1 MiB update passed under qemu-arm"
