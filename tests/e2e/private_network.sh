#!/bin/sh
# Runs a window test inside a network namespace of its own: loopback only, up and carrying
# multicast. The program's mDNS browser then never sends a packet on a real interface, and
# the test's peers (cloud, devices, responders) all live on that loopback with it.
# Exits 77 (skipped) when no namespace can be had here.
set -e
inner='ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c "$inner" sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn -- sh -c "$inner" sh "$@"
fi
echo "no private network namespace here; not running: $*" >&2
exit 77
