#!/bin/sh
# Debian's avahi-daemon as the mDNS responder of a host for tests, publishing the static
# services in DIR/services (*.service files). It runs with a configuration of its own, in a
# mount namespace of its own whose /run is DIR/run and whose /etc/avahi/services is
# DIR/services, so that the host's avahi (its pid file, socket and services) is never touched
# and several tests can run it side by side. The caller is inside a private network namespace
# with loopback up; only loopback is used.
#
#   avahi_responder.sh DIR HOST_NAME
#
# The daemon keeps this script's process id: SIGHUP reloads the services (a removed file is
# withdrawn with a goodbye), SIGKILL stops it without one.
set -e
dir=$1
host=$2
mkdir -p "$dir/run" "$dir/services"
cat >"$dir/avahi-daemon.conf" <<EOF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
exec unshare -m --propagation private -- sh -c '
  mount --bind "$1/run" /run
  mount --bind "$1/services" /etc/avahi/services
  exec /usr/sbin/avahi-daemon -f "$1/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title
' sh "$dir"
