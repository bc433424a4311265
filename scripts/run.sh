#!/usr/bin/env bash
# Installs what is missing, builds olvaned with the release preset, installs it as
# /usr/local/bin/olvaned and runs the master in the foreground with the daemon's log lines
# on and any further options given here (Ctrl+C stops it). As root its data is in
# /var/lib/olvane; otherwise under ${XDG_STATE_HOME:-~/.local/state}/olvane.
#   scripts/run.sh [--port N] [--demo] [--group NAME] ...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target olvaned
as_root install -m 0755 build/release/server/olvaned /usr/local/bin/olvaned

if [ "$(id -u)" -ne 0 ]; then
  export STATE_DIRECTORY="${XDG_STATE_HOME:-$HOME/.local/state}"
  mkdir -p "$STATE_DIRECTORY"
fi
exec /usr/local/bin/olvaned --master --log-markers server.daemon "$@"
