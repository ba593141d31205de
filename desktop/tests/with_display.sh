#!/usr/bin/env bash
# Runs a command inside a display of its own: Xvfb, a window manager and a private D-Bus
# session bus, all ended afterwards. Nothing is taken from the machine's own session.
set -euo pipefail
work="$(mktemp -d)"
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE GDK_BACKEND
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export GDK_BACKEND=x11
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# The bus's services (the accessibility registry says it started) write to the bus's standard
# output: that goes to stderr, so that the command's own output (a bench's JSON) stays its own.
exec 3>&1
dbus-run-session -- bash -c 'exec "$@" 1>&3 3>&-' with_display "$@" 1>&2
