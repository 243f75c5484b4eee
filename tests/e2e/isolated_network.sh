#!/bin/sh
# Runs a command in a network namespace of its own, so that WebRTC between the program and a
# simulated camera has host addresses to use and no packet can leave: loopback plus a veth pair
# whose two ends both stay inside, one of them addressed 10.77.0.1/24 (the WebRTC peers skip
# loopback when they gather host candidates). Without the right to make a namespace directly,
# a user namespace of our own grants it.
set -e
if [ "$CORVANE_ISOLATED_NETWORK" != "inside" ]; then
  export CORVANE_ISOLATED_NETWORK=inside
  if unshare --net true 2>/dev/null; then exec unshare --net -- sh "$0" "$@"; fi
  exec unshare --map-root-user --net -- sh "$0" "$@"
fi
ip link set lo up
ip link add cam0 type veth peer name cam1
ip addr add 10.77.0.1/24 dev cam0
ip link set cam1 up
ip link set cam0 up
exec "$@"
