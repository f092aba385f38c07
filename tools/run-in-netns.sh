#!/usr/bin/env bash
# run-in-netns.sh COMMAND [ARGS...]: runs the command in a fresh network
# namespace of its own: loopback up, and a veth pair (this kernel offers no
# dummy interface) with 192.0.2.1/24 on one end and a route for multicast,
# so that discovery traffic never leaves the namespace.
set -euo pipefail
if [ "${HELMSPIRE_IN_NETNS:-}" != "1" ]; then
  user_namespace=()
  [ "$(id -u)" -eq 0 ] || user_namespace=(--map-root-user)
  exec env HELMSPIRE_IN_NETNS=1 unshare --net "${user_namespace[@]}" "$0" "$@"
fi
ip link set lo up
ip link add hs-veth0 type veth peer name hs-veth1
ip addr add 192.0.2.1/24 dev hs-veth0
ip link set hs-veth0 up
ip link set hs-veth1 up
ip route add 224.0.0.0/4 dev hs-veth0
exec "$@"
