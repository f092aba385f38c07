#!/usr/bin/env bash
# run-in-peer-netns.sh COMMAND [ARGS...]: from inside run-in-netns.sh's
# namespace, runs the command in a second, fresh network namespace, joined
# to the first by the veth pair: hs-veth1 with 192.0.2.2/24 there,
# 192.0.2.1 (hs-veth0) here, multicast routed over it. Another host, as far
# as the command and this namespace can tell. SIGTERM is passed on.
set -euo pipefail
[ "${HELMSPIRE_IN_NETNS:-}" = "1" ] || { echo "run me inside tools/run-in-netns.sh" >&2; exit 2; }

if [ "${HELMSPIRE_IN_PEER_NETNS:-}" = "1" ]; then
  for _ in $(seq 100); do
    ip link show hs-veth1 >/dev/null 2>&1 && break
    sleep 0.05
  done
  ip link set lo up
  ip addr add 192.0.2.2/24 dev hs-veth1
  ip link set hs-veth1 up
  ip route add 224.0.0.0/4 dev hs-veth1
  exec "$@"
fi

HELMSPIRE_IN_PEER_NETNS=1 unshare --net "$0" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' TERM INT
here=$(readlink /proc/self/ns/net)
for _ in $(seq 100); do
  [ "$(readlink "/proc/$child/ns/net" 2>/dev/null || echo "$here")" != "$here" ] && break
  sleep 0.05
done
ip link set hs-veth1 netns "$child"
status=0
while :; do
  wait "$child" && status=0 || status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
