#!/usr/bin/env bash
# demo-in-netns.sh BUILD_DIR: the demo's scene, run inside the namespace
# that tools/run-in-netns.sh made. Everything it starts is stopped on exit.
set -euo pipefail
[ "${HELMSPIRE_IN_NETNS:-}" = "1" ] || { echo "run me through tools/run-in-netns.sh" >&2; exit 2; }
build_dir=$1
updater=$build_dir/app/updater
work=$(mktemp -d /tmp/helmspire-demo.XXXXXX)
trap 'exit 130' INT TERM
source "$(dirname "$0")/scene-helpers.sh"

# Firmware builds on the server: 1000 (installed) and 1001 (the latest).
publish() {
  local serial=$1 model=$2 fill=$3
  local dir=$work/server/devices/$serial
  mkdir -p "$dir"
  local number version
  for number in 1000 1001; do
    version=2.12.$((number - 996))
    "$build_dir/tools/bird/bird-maker" - "$dir/$number.bird" <<DESCRIPTION
loader 0x20000000 pattern=A55A:2048
firmware 0x00010000 pattern=$fill$number:262144
info build=$number version=$version serial=$serial model=$model
DESCRIPTION
    echo "$number;$version" >>"$dir/builds"
  done
  echo "1001 fw-demo" >"$dir/latest"
  echo "eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6WyJzdHJlYW1zIl19.ZGVtbw" >"$dir/jwt"
}
publish 40F5849A HS-CTL4 C0
publish 2181F0EE HS-HUB4 B0
publish D272031D HS-ROUTER D0
publish 5A1E0001 HS-CTL4 E0
publish 5A1E0002 HS-CTL4 E1

start_update_server "$build_dir"

cat >"$work/modules.conf" <<'CONFIG'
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

[router]
transport = tcp
listen = 192.0.2.1
discovery = true
serial = D272031D
model = 9
address = 2
version = 2.12.4
build = 1000
next_version = 2.12.5
next_build = 1001
name = Rack router

[module]
transport = tcp
listen = 192.0.2.1
discovery = true
serial = 5A1E0001
model = 12
address = 12
version = 2.12.4
build = 1000
next_version = 2.12.5
next_build = 1001
name = Line station 1
uei_bytes = true

[module]
transport = tcp
listen = 192.0.2.1
discovery = true
serial = 5A1E0002
model = 12
address = 14
version = 2.12.4
build = 1000
next_version = 2.12.5
next_build = 1001
name = Line station 2
uei_bytes = true

[submodule]
serial = 2181F0EE
model = 2
address = 4
router_address = 2
version = 2.12.4
build = 1000
next_version = 2.12.5
next_build = 1001
name = Rack hub
CONFIG
start_simulator "$build_dir" "$work/modules.conf"

run() {
  printf '\n$ updater %s\n' "$*"
  "$updater" "$@" -i "$work/store" -u "$url" || echo "(exit status $?)"
}

run -D -t TCP
run -D -r D272031D -t TCP
run -B -d 40F5849A
run -G -d 40F5849A
run -U -d 40F5849A
run -G -U -d 2181F0EE -r D272031D
run -D -t TCP
run -D -r D272031D -t TCP
# A bench of modules in one run: every module on the network, side by side;
# the one updated above is skipped.
run -G -U -d all -t TCP

# Recovery: an LPC module whose firmware no longer starts, its chip's ISP
# boot ROM on a serial line at a real 115200 baud. The server knows the
# chip by its fingerprint and holds a recovery image scrambled for it.
fingerprint="0x12345678 0x9ABCDEF0 0x0F1E2D3C 0x4B5A6978"
mkdir -p "$work/server/devices/5EC0FFEE" "$work/server/recovery"
"$build_dir/tools/bird/bird-maker" - "$work/server/devices/5EC0FFEE/2001.bird" <<DESCRIPTION
firmware 0x00000000 pattern=D00DFEED:49152
firmware 0x00070000 hex=00000000
info build=2001 version=2.0.1 serial=5EC0FFEE model=HS-CTL4
lpc-vector-checksum
scramble $fingerprint
DESCRIPTION
echo "2001;2.0.1" >"$work/server/devices/5EC0FFEE/builds"
echo "2001 fw-demo" >"$work/server/devices/5EC0FFEE/latest"
echo "5EC0FFEE 2001" >"$work/server/recovery/12345678-9ABCDEF0-0F1E2D3C-4B5A6978"
# The chip's boot ROM, freshly entered. The fingerprint, then the recovery,
# as a technician runs them: the chip stays synchronised between the two.
"$build_dir/tools/bootrom/helmspire-lpc-rom" --baud 115200 --erase-ms 100 --copy-ms 1 >"$work/rom.out" 2>&1 &
pids+=($!)
rom=$(first_line "$work/rom.out")
rom_port=${rom##* }
run -N -s "$rom_port"
run -U -t RECOVER -s "$rom_port"
