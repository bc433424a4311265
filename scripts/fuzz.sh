#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (one per fuzz/<name>.cpp) for the given
# number of seconds (default 10), each from its corpus under fuzz/corpus/<name>/ when there
# is one. A target that finds something stops the script with its report and keeps the
# input that triggered it under the printed folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-10}
build=${OLVANE_FUZZ_BUILD:-build/fuzz}

if [ "$build" = build/fuzz ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
else
  cmake --build "$build"
fi

# From the sources, not the build folder, so that a program left behind by a removed target
# is never run.
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  target="$build/fuzz/$name"
  work=$(mktemp -d "${TMPDIR:-/tmp}/olvane-$name.XXXXXX")
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work" "${seeds[@]}" \
      >"$work/log" 2>&1; then
    grep -v '^#[0-9]' "$work/log" | tail -n 60
    echo "fuzz: $name failed; its input and log are in $work" >&2
    exit 1
  fi
  grep -E '^Done|^stat::(average_exec_per_sec|peak_rss_mb)' "$work/log"
  rm -rf "$work"
done
