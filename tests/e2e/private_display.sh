#!/bin/sh
# Runs a window test whose X server listens on a socket file (the demo's window, in a network
# namespace of its own, reaches its display only through one) with a /tmp/.X11-unix of its own,
# then in a private network (private_network.sh). An X server elsewhere on the machine picks its
# display number by what its own network namespace holds, then replaces that number's socket file
# and removes it when it ends: in the shared folder it would take the test's display, or the test
# another's. Exits 77 (skipped) when no mount namespace can be had here.
set -e
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$CORVANE_PRIVATE_DISPLAY" != inside ]; then
  export CORVANE_PRIVATE_DISPLAY=inside
  # Mounts made inside stay inside (unshare makes them private by default).
  if unshare -m true 2>/dev/null; then exec unshare -m -- sh "$0" "$@"; fi
  if unshare -rm true 2>/dev/null; then exec unshare -rm -- sh "$0" "$@"; fi
  echo "no private mount namespace here; not running: $*" >&2
  exit 77
fi
if [ -d /tmp/.X11-unix ]; then
  mount -t tmpfs -o mode=1777 corvane-x11 /tmp/.X11-unix
else
  # Nothing to mount over without making the machine's folder: a /tmp of the test's own.
  mount -t tmpfs -o mode=1777 corvane-tmp /tmp
  mkdir -m 1777 /tmp/.X11-unix
fi
exec sh "$here/private_network.sh" "$@"
