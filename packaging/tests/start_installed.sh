#!/usr/bin/env bash
# Starts an installed fakton-app (given as <root>/usr/bin/fakton-app) in the current display, as
# a user would from the menu, in a home of its own, and checks what the installation promises:
# the page reaches ready, the window starts its daemon from the same installation and the daemon
# ends with the window. Every service address points at a closed port on 127.0.0.1.
set -euo pipefail
app="$1"
installed="$(cd "$(dirname "$app")/../lib/fakton" && pwd -P)"
home="$(mktemp -d)"
trap 'kill "${app_pid:-0}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run" FAKTON_LOG=debug
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
for name in FAKTON_KSEF_API_HOST_TEST FAKTON_KSEF_API_HOST_DEMO FAKTON_KSEF_API_HOST_PRODUCTION; do
  export "$name=127.0.0.1:9"
done
for name in FAKTON_NBP_BASE_URL FAKTON_COMPANY_LOOKUP_URL FAKTON_WHITELIST_BASE_URL FAKTON_WHITELIST_FALLBACK_BASE_URL; do
  export "$name=http://127.0.0.1:9"
done
data="$XDG_DATA_HOME/pl.quell.fakton"
log="$data/logs/fakton-app.log"

fail() {
  echo "start_installed: $*" >&2
  [ -f "$log" ] && tail -n 30 "$log" >&2
  exit 1
}

"$app" >"$home/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 600); do
  grep -q "app:ready otrzymano" "$log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || fail "fakton-app ended before its page was ready: $(cat "$home/app.out")"
  sleep 0.1
done
grep -q "app:ready otrzymano" "$log" 2>/dev/null || fail "the page did not report ready within 60 s"

daemon_pid=""
for _ in $(seq 300); do
  daemon_pid="$(sed -n 's/^ *"pid": *\([0-9]*\).*/\1/p' "$data/daemon.json" 2>/dev/null || true)"
  [ -n "$daemon_pid" ] && grep -q '"port"' "$data/daemon.json" && break
  sleep 0.1
done
[ -n "$daemon_pid" ] || fail "no daemon published daemon.json within 30 s"
daemon_program="$(readlink "/proc/$daemon_pid/exe" || true)"
[ "$daemon_program" = "$installed/fakton-cli" ] ||
  fail "the daemon runs '$daemon_program', not the installed $installed/fakton-cli"
tr '\0' ' ' <"/proc/$daemon_pid/cmdline" | grep -q -- "--follow-parent $app_pid" ||
  fail "the daemon does not follow the window: $(tr '\0' ' ' <"/proc/$daemon_pid/cmdline")"

kill -TERM "$app_pid"
for _ in $(seq 200); do
  kill -0 "$app_pid" 2>/dev/null || kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon still runs 20 s after the window ended"
[ ! -e "$data/daemon.json" ] || fail "daemon.json is left behind"
echo "start_installed: $app ready, its daemon $installed/fakton-cli started and ended with it"
