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
