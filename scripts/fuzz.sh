#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (one per fuzz/<name>.cpp) for the given
# number of seconds (default 10), each from its corpus under fuzz/corpus/<name>/ when there
# is one, as many at once as the machine has cores. A target that finds something fails the
# script with its report and keeps the input that triggered it under the printed folder.
#   OLVANE_FUZZ_BUILD=build/asan scripts/fuzz.sh 5   runs the targets of another clang build
#                                                    that has OLVANE_FUZZ on
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-10}
build=${OLVANE_FUZZ_BUILD:-build/fuzz}
jobs=${OLVANE_FUZZ_JOBS:-$(nproc)}

if [ "$build" = build/fuzz ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
else
  cmake --build "$build"
fi

# Runs one target; its output goes to its work folder, which is removed when it passed.
run_target() {
  local name=$1 work=$2
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    touch "$work/passed"
  fi
}

# From the sources, not the build folder, so that a program left behind by a removed target
# is never run.
names=()
works=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  work=$(mktemp -d "${TMPDIR:-/tmp}/olvane-$name.XXXXXX")
  mkdir -p "$work/corpus"
  names+=("$name")
  works+=("$work")
done

echo "fuzz: ${#names[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for i in "${!names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "${names[$i]}" "${works[$i]}" &
  running=$((running + 1))
done
wait || true

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  work=${works[$i]}
  if [ -e "$work/passed" ]; then
    echo "fuzz: $name: $(grep -E '^Done|^stat::(average_exec_per_sec|peak_rss_mb)' "$work/log" | tr '\n' ' ')"
    rm -rf "$work"
  else
    grep -v '^#[0-9]' "$work/log" | tail -n 60
    echo "fuzz: $name failed; its input and log are in $work" >&2
    failed=1
  fi
done
exit "$failed"
