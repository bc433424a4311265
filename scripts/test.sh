#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel "$(nproc)"

# Once more optimised: the member pool under kavrone::any is switched off under
# AddressSanitizer (so that it still sees use-after-free), and runs only here.
cmake --preset release
cmake --build --preset release
ctest --preset release --parallel "$(nproc)" -L unit

# The tests whose code runs on several threads once more, under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan --parallel "$(nproc)"

# Every fuzz target for a few seconds, as a smoke test of the parsers.
scripts/fuzz.sh 5

# Smoke test of the server program: the master as scripts/run.sh runs it, in a network
# namespace of its own with its data in a temporary folder, logs "running...", and SIGTERM
# ends it with "shutting down", "shutting down..." and status 0.
olvaned=build/release/server/olvaned
folder=$(mktemp -d "${TMPDIR:-/tmp}/olvane-smoke.XXXXXX")
trap 'rm -rf "$folder"' EXIT

unshare -rn sh -c 'ip link set lo up && exec env STATE_DIRECTORY="$1" "$2" --master --log-markers server.daemon' \
  sh "$folder/state" "$olvaned" >"$folder/log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q 'running\.\.\.' "$folder/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# The README's commands against it, from inside its namespace, once its port answers.
in_ns() { nsenter -t "$pid" -U -n --preserve-credentials "$@"; }
answers=""
for _ in $(seq 100); do
  ping=$(in_ns curl -s --max-time 5 http://127.0.0.1:9629/ping || true)
  [ "$ping" = pong ] && break
  sleep 0.1
done
answers="$ping $(in_ns curl -sk --max-time 5 https://localhost:9629/ping || true)"
answers="$answers $(in_ns curl -s --max-time 5 -H 'Content-Type: application/json' http://127.0.0.1:9629/status |
  jq .type || true)"
answers="$answers $(in_ns curl -s --max-time 5 -d '{"jsonrpc":"2.0","method":"/daemon/gestalt","params":[],"id":1}' \
  http://127.0.0.1:9629/rpcbridge | jq -c .result || true)"
answers="$answers $(in_ns curl -sk --max-time 5 https://localhost:9629/four11 | jq -r 'has("site_id")' || true)"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
if [ "$answers" != "pong pong 1 [1] true" ]; then
  cat "$folder/log" >&2
  echo "smoke: the front door answered '$answers', not 'pong pong 1 [1] true'" >&2
  exit 1
fi
for line in 'running\.\.\.' 'shutting down$' 'shutting down\.\.\.$'; do
  if ! grep -q "$line" "$folder/log"; then
    cat "$folder/log" >&2
    echo "smoke: no line matching '$line'" >&2
    exit 1
  fi
done
if [ "$status" -ne 0 ]; then
  cat "$folder/log" >&2
  echo "smoke: olvaned ended with status $status" >&2
  exit 1
fi
echo "smoke: olvaned started, answered on its front door and stopped"
