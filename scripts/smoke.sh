#!/usr/bin/env bash
# Smoke test of the server program: the master as scripts/run.sh runs it, in a network
# namespace of its own with its data in a temporary folder, logs "running...", answers the
# README's commands on its front door, and SIGTERM ends it with "shutting down",
# "shutting down..." and status 0.
#   scripts/smoke.sh [path of olvaned]   (default: the release preset's)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
olvaned=${1:-build/release/server/olvaned}
folder=$(mktemp -d "${TMPDIR:-/tmp}/olvane-smoke.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$folder"
}
trap cleanup EXIT

fail() {
  cat "$folder/log" >&2
  echo "smoke: $*" >&2
  exit 1
}

unshare -rn sh -c 'ip link set lo up && exec env STATE_DIRECTORY="$1" "$2" --master --log-markers server.daemon' \
  sh "$folder/state" "$olvaned" >"$folder/log" 2>&1 &
pid=$!
# A loaded machine may take long to start it: the wait ends at the line, or when it died.
for _ in $(seq 1200); do
  grep -q 'running\.\.\.' "$folder/log" && break
  kill -0 "$pid" 2>/dev/null || fail "olvaned ended before it logged 'running...'"
  sleep 0.1
done
grep -q 'running\.\.\.' "$folder/log" || fail "olvaned did not log 'running...' within two minutes"

# The README's commands against it, from inside its namespace, once its port answers.
in_ns() { nsenter -t "$pid" -U -n --preserve-credentials "$@"; }
ping=""
for _ in $(seq 600); do
  ping=$(in_ns curl -s --max-time 30 http://127.0.0.1:9629/ping || true)
  [ "$ping" = pong ] && break
  sleep 0.1
done
answers="$ping $(in_ns curl -sk --max-time 30 https://localhost:9629/ping || true)"
answers="$answers $(in_ns curl -s --max-time 30 -H 'Content-Type: application/json' http://127.0.0.1:9629/status |
  jq .type || true)"
answers="$answers $(in_ns curl -s --max-time 30 -d '{"jsonrpc":"2.0","method":"/daemon/gestalt","params":[],"id":1}' \
  http://127.0.0.1:9629/rpcbridge | jq -c .result || true)"
answers="$answers $(in_ns curl -sk --max-time 30 https://localhost:9629/four11 | jq -r 'has("site_id")' || true)"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
pid=""
[ "$answers" = "pong pong 1 [1] true" ] || fail "the front door answered '$answers', not 'pong pong 1 [1] true'"
for line in 'running\.\.\.' 'shutting down$' 'shutting down\.\.\.$'; do
  grep -q "$line" "$folder/log" || fail "no line matching '$line'"
done
[ "$status" -eq 0 ] || fail "olvaned ended with status $status"
echo "smoke: olvaned started, answered on its front door and stopped"
