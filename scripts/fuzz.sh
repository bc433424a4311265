#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds
# (default 10), each from its corpus under fuzz/corpus/<name>/ when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-10}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  work=$(mktemp -d "${TMPDIR:-/tmp}/olvane-$name.XXXXXX")
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>&1 | tail -n 5
  rm -rf "$work"
done
