#!/usr/bin/env bash
# The whole suite: the native build, then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== native"
run_suite build
echo "== address and undefined-behaviour sanitizers"
run_suite build-asan -DNUVARI_SANITIZE=address,undefined

# Reliability: the concurrency test under ThreadSanitizer (only it is built),
# then the fuzz target for a bounded time; any race or finding fails the run.
# A finding is left in build-fuzz/ as crash-*; add it to fuzz/corpus/ once fixed.
echo "== thread sanitizer: concurrent use"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target nuvari_concurrency_test
# Without address randomisation, so ThreadSanitizer finds its memory layout on any kernel.
TSAN_OPTIONS="halt_on_error=1" setarch "$(uname -m)" -R build-tsan/tests/reliability/nuvari_concurrency_test
echo "== fuzzing (libFuzzer with address and undefined-behaviour sanitizers)"
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target nuvari_fuzz
mkdir -p build-fuzz/corpus
if ! build-fuzz/nuvari_fuzz -max_total_time="${NUVARI_FUZZ_SECONDS:-60}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus \
    >build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "fuzzing found a fault: see build-fuzz/crash-* and build-fuzz/fuzz.log" >&2
  exit 1
fi
grep -E '^(Done|stat::(number_of_executed_units|new_units_added))' build-fuzz/fuzz.log
