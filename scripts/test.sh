#!/usr/bin/env bash
# Installs what is missing, builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test and the fuzz targets for a few seconds and a smoke test of olvaned, then
# the threaded tests under ThreadSanitizer in GCC's RelWithDebInfo build. The optimised build
# that scripts/run.sh makes is not part of the run: clang warns alike at every optimisation
# level, and the time goes to the sanitized tests.
#
# Each stage prints its name with the time since the start, and keeps its output in
# build/logs/<stage>.log; a failing stage ends the run and names, in the last lines, the
# failing tests or build steps and the log to read.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log
started=$(date +%s)
jobs=$(nproc)
# Many tests wait on peers and timers rather than compute: on a small machine, a few more at
# once than it has cores keep the cores busy.
test_jobs=$((jobs < 4 ? 4 : jobs))

# The compiler cache may serve a clone in another folder, or a folder renamed since: paths
# under the clone are hashed as relative ones, and the folder a compile ran in is left out of
# the hash (debug information then names the folder of the first build that cached it).
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi

# The two builds (about 7 GB, most of it the sanitized one) and the compiler cache's share of one
# run, in GB.
needed_gb=8
free_space() {
  df -h --output=avail build | tail -1 | tr -d ' '
}

elapsed() {
  local s=$(($(date +%s) - started))
  printf '%d:%02d' $((s / 60)) $((s % 60))
}

# What a failed stage left behind: a build's failed steps, or the tests ctest kept as failed.
explain_failure() {
  local log=$1 preset=${2:-}
  local failed=build/$preset/Testing/Temporary/LastTestsFailed.log
  if grep -q 'No space left on device' "$log"; then
    echo "test.sh: the disk is full: $(free_space) left under build/, and a whole run needs about ${needed_gb} GB"
    echo "test.sh: the stage's output: $log"
  elif [ -n "$preset" ] && [ -s "$failed" ] && grep -q 'tests failed out of' "$log"; then
    echo "test.sh: failing tests:"
    sed 's/^[0-9]*:/  /' "$failed"
    echo "test.sh: their output: $log (and build/$preset/Testing/Temporary/LastTest.log)"
  elif grep -q '^FAILED: ' "$log"; then
    echo "test.sh: failing build steps:"
    grep '^FAILED: ' "$log" | sed 's/^FAILED: /  /' | head -20
    echo "test.sh: the compiler's messages: $log"
  else
    echo "test.sh: the stage's output: $log"
  fi
}

# stage NAME [--tests PRESET] COMMAND...: runs COMMAND, showing its output and keeping it in
# the stage's log.
stage() {
  local name=$1 preset=""
  shift
  if [ "$1" = --tests ]; then
    preset=$2
    shift 2
  fi
  local log="$logs/$name.log"
  echo "== $(elapsed) $name"
  if "$@" 2>&1 | tee "$log"; then
    echo "== $(elapsed) $name: done"
  else
    echo
    echo "test.sh: stage '$name' failed at $(elapsed)"
    explain_failure "$log" "$preset"
    exit 1
  fi
}

# Builds that run beside the tests: started at a lower priority, so that the tests, which
# mostly wait on peers and timers, keep the processor when they need it and the build takes
# the rest. Each keeps its output in its stage's log only.
declare -A background=()
stop_background() {
  local pid
  for pid in "${background[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT

# background_stage NAME COMMAND...: starts COMMAND in the background.
background_stage() {
  local name=$1
  shift
  echo "== $(elapsed) $name (in the background, output in $logs/$name.log)"
  set -m
  (
    renice -n 10 "$BASHPID" >/dev/null
    "$@"
  ) >"$logs/$name.log" 2>&1 &
  background[$name]=$!
  set +m
}

# await_stage NAME: waits for a background stage and reports it as stage() does.
await_stage() {
  local name=$1 status=0
  wait "${background[$name]}" || status=$?
  unset "background[$name]"
  if [ "$status" -eq 0 ]; then
    echo "== $(elapsed) $name: done"
  else
    tail -20 "$logs/$name.log"
    echo
    echo "test.sh: stage '$name' failed at $(elapsed)"
    explain_failure "$logs/$name.log"
    exit 1
  fi
}

build() {
  # A build folder left by an older preset (another compiler, say) is configured afresh.
  if ! cmake --preset "$1" >/dev/null 2>&1; then
    echo "test.sh: configuring build/$1 afresh"
    cmake --preset "$1" --fresh >/dev/null
  fi
  cmake --build --preset "$1"
}

if [ "$(df -k --output=avail build | tail -1)" -lt $((needed_gb * 1024 * 1024)) ]; then
  echo "test.sh: warning: $(free_space) free under build/, and a whole run needs about ${needed_gb} GB"
fi
stage setup bash scripts/setup.sh

# clang with AddressSanitizer and UndefinedBehaviorSanitizer: every test, the fuzz targets,
# which share the build's libraries, and the benchmarks, built so that they keep compiling.
# GCC's optimised build for ThreadSanitizer compiles meanwhile.
stage asan-build build asan
background_stage tsan-build build tsan
stage asan-tests --tests asan ctest --preset asan --parallel "$test_jobs"
# Every fuzz target for a few seconds, as a smoke test of the parsers.
stage fuzz env OLVANE_FUZZ_BUILD=build/asan scripts/fuzz.sh 5
# The server program started as scripts/run.sh starts it, in a network namespace of its own.
stage smoke scripts/smoke.sh build/asan/server/olvaned

# The tests whose code runs on several threads once more, under ThreadSanitizer, in GCC's
# RelWithDebInfo build (optimised, with debug information; kavrone::any's member pool, which
# AddressSanitizer's build leaves out so that it still sees use-after-free, is in).
await_stage tsan-build
stage tsan-tests --tests tsan ctest --preset tsan --parallel "$test_jobs"

echo "== $(elapsed) all stages passed"
