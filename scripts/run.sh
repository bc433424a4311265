#!/usr/bin/env bash
# Installs what is missing, builds olvaned, its helper olvaned_helper and the helper's CUPS
# backend olvane with the release preset, installs them in /usr/local/bin and runs the master
# (or, with --agent or --repeater among the options, that role) in the foreground with the role's log lines on
# and any further options given here (Ctrl+C stops it). As root its data is in /var/lib/olvane;
# otherwise under ${XDG_STATE_HOME:-~/.local/state}/olvane.
#   scripts/run.sh [--port N] [--demo] [--group NAME] [--log-markers LIST] ...
#   scripts/run.sh --agent [--print-provider] [--directory-provider] ...
#   scripts/run.sh --repeater ...
# The build runs as many compile jobs at once as its build tool chooses (ninja: the number
# of cores plus two); on a machine short of memory CMAKE_BUILD_PARALLEL_LEVEL=N limits them:
#   CMAKE_BUILD_PARALLEL_LEVEL=2 scripts/run.sh
# Once the master listens, its log names every address and port it listens on
# ("tcp/127.0.0.1:9629 is ready"): with --group, the port the system chose.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

say() { echo "run: $*"; }

say "checking the Debian packages and SQLCipher (scripts/setup.sh)"
bash scripts/setup.sh

say "configuring the release build in build/release"
cmake --preset release

if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  say "building olvaned and olvaned_helper, $CMAKE_BUILD_PARALLEL_LEVEL jobs at once (CMAKE_BUILD_PARALLEL_LEVEL)"
else
  say "building olvaned and olvaned_helper, as many jobs at once as the build tool chooses" \
      "(CMAKE_BUILD_PARALLEL_LEVEL=N scripts/run.sh limits them)"
fi
cmake --build --preset release --target olvaned olvaned_helper olvane_backend olvane_dnssd

# The helper takes the backend from its own folder, and only a root-owned copy: both go
# beside olvaned. install leaves a file that has not changed alone.
say "installing /usr/local/bin/olvaned, olvaned_helper and olvane (the helper's CUPS backend)"
as_root install -C -m 0755 build/release/server/olvaned /usr/local/bin/olvaned
as_root install -C -m 0755 build/release/helper/olvaned_helper /usr/local/bin/olvaned_helper
as_root install -C -m 0755 build/release/helper/olvane /usr/local/bin/olvane
# The agent's browses and the repeater's advertisements reach avahi-daemon through our DNS-SD
# library, which an installed olvaned finds in lib/olvane beside its bin folder (out of other
# programs' way).
say "installing /usr/local/lib/olvane/libolvane-dnssd.so.1 (the DNS-SD library on avahi-daemon)"
as_root install -C -D -m 0644 build/release/libdns/dnssd/libolvane-dnssd.so.1 /usr/local/lib/olvane/libolvane-dnssd.so.1

if [ "$(id -u)" -ne 0 ]; then
  export STATE_DIRECTORY="${XDG_STATE_HOME:-$HOME/.local/state}"
  mkdir -p "$STATE_DIRECTORY"
fi

# olvaned takes each option with a value once: the role's markers join a list given here.
role=--master
markers=server.daemon
options=()
while [ $# -gt 0 ]; do
  if [ "$1" = --log-markers ] && [ $# -gt 1 ]; then
    markers="$markers,$2"
    shift 2
  elif [ "$1" = --agent ] || [ "$1" = --repeater ]; then
    role=$1
    markers="$markers,server.${1#--}"
    shift
  else
    options+=("$1")
    shift
  fi
done

command=(/usr/local/bin/olvaned "$role" --log-markers "$markers" "${options[@]}")
say "starting ${command[*]}"
say "it is listening once it logs \"tcp/<address>:<port> is ready\"; Ctrl+C stops it"
exec "${command[@]}"
