#!/bin/sh
# <folder under /tmp> <command...>: runs the command with a /tmp of its own that holds only that
# folder (at its place), the command's own folder (a build may live under /tmp too) and
# "corvane-runtime-<uid>", made first by another user, as a local attacker would. Exits 77
# (skipped) when no mount namespace can be had here.
set -e
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "no private mount namespace here; not running: $*" >&2
  exit 77
fi
exec unshare --mount --propagation private -- sh -c '
  set -e
  keep="$1"; shift
  program_dir="$(cd "$(dirname "$1")" && pwd)"
  # Held open across the new /tmp, and bound back at their places through the descriptors.
  exec 3<"$keep" 4<"$program_dir"
  mount -t tmpfs -o mode=1777 corvane-tmp /tmp
  mkdir -p "$keep" "$program_dir"
  mount --no-canonicalize --bind /proc/self/fd/3 "$keep"
  mount --no-canonicalize --bind /proc/self/fd/4 "$program_dir"
  exec 3<&- 4<&-
  cd /
  folder="/tmp/corvane-runtime-$(id -u)"
  mkdir -m 0700 "$folder"
  chown 65534:65534 "$folder"
  exec "$@"
' sh "$@"
