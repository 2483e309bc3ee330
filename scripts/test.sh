#!/usr/bin/env bash
# The whole suite: the native build, then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the Windows face under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Programs run here outside ctest drive simulated units, never a real one
# that happens to be plugged in (ctest sees to it for the suites).
export NUVARI_UNITS=sim
# NUVARI_JOBS limits the parallel jobs of builds and tests (a shared machine).
jobs=${NUVARI_JOBS:-$(nproc)}
# Every part a stage runs is asked for by name, so that neither a smaller
# machine nor a cache made there can switch one off: a part whose dependency
# is missing stops the configure. The build folders are the suite's own, never
# the demo's build/; a stage that finds no test fails.
suite_parts=(-DNUVARI_BUILD_TESTS=ON -DNUVARI_BUILD_TOOL=ON -DNUVARI_BUILD_SERVE=ON -DNUVARI_USB=ON
  -DNUVARI_USB_EMULATED=ON)
native_parts=("${suite_parts[@]}" -DNUVARI_BUILD_BENCH=ON -DNUVARI_TEST_PYTHON=ON -DNUVARI_TEST_CSHARP=ON
  -DNUVARI_HDF5=ON -DNUVARI_MQTT=ON)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}
# A pkg-config search path with every package of this machine but those named:
# FOLDER gets a link to each other .pc file. Prints FOLDER.
pkg_config_without() {
  local dir=$1 path pc name; shift
  rm -rf "$dir" && mkdir -p "$dir"
  local IFS=:
  for path in $(pkg-config --variable pc_path pkg-config); do
    for pc in "$path"/*.pc; do
      name=$(basename "$pc" .pc)
      [[ -e $pc && ! -e $dir/$name.pc && " $* " != *" $name "* ]] && ln -s "$pc" "$dir/$name.pc"
    done
  done
  echo "$dir"
}
# Fails unless LOG says exactly once that PART is not built for want of its dependency.
part_off_check() {
  local log=$1 part=$2
  if [[ $(grep -c "nuvari: $part not built: .* not found" "$log") -ne 1 ]]; then
    cat "$log"
    echo "expected one message that $part is not built" >&2
    exit 1
  fi
}

echo "== native"
run_suite build-test "${native_parts[@]}"
# What a user without GoogleTest, CLI11 or Google Benchmark gets: the library
# and its examples, each missing part named once; and the library as a
# subdirectory of a user's project, through nuvari::nuvari.
echo "== library alone (no GoogleTest, CLI11, Google Benchmark)"
absent=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DNUVARI_WARNINGS_AS_ERRORS=ON)
rm -rf build-lib && mkdir build-lib
cmake -S . -B build-lib "${absent[@]}" >build-lib/configure.log
for part in tests "the nuvari tool" benchmarks; do
  part_off_check build-lib/configure.log "$part"
done
cmake --build build-lib -j "$jobs" >/dev/null
# On fresh simulated units of its own, never the user's.
tests/support/fresh_units.sh build-lib/units build-lib/examples/read_counter >/dev/null
cmake -S tests/consumer -B build-lib/subdirectory -DNUVARI_SOURCE_DIR="$PWD" "${absent[@]}" >/dev/null
cmake --build build-lib/subdirectory -j "$jobs" >/dev/null
tests/support/fresh_units.sh build-lib/units build-lib/subdirectory/consumer_c
# The demo's own configuration on a machine without the suite's packages:
# GoogleTest, Google Benchmark and umockdev hidden from CMake; it builds the
# tool and tours the simulated units.
echo "== the demo without the suite's packages"
mkdir -p build-demo-bare
bare_pc=$(pkg_config_without build-demo-bare/pkgconfig umockdev-1.0)
PKG_CONFIG_LIBDIR=$bare_pc PKG_CONFIG_PATH='' NUVARI_DEMO_BUILD=build-demo-bare NUVARI_JOBS=$jobs \
  scripts/demo.sh -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >build-demo-bare/demo.log
# The suite's parts, asked for over that smaller machine's cache, are all on.
cmake -S . -B build-demo-bare "${native_parts[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=OFF >build-demo-bare/suite-configure.log
if grep "not built" build-demo-bare/suite-configure.log; then
  echo "the suite's parts asked for over a smaller machine's cache were not all on" >&2
  exit 1
fi
# A default configure on a machine with GoogleTest and Google Benchmark but
# no umockdev and no HDF5: every part but the emulated units and the tool's
# HDF5 recordings, which say so once each.
echo "== the default build without umockdev and HDF5"
mkdir -p build-no-umockdev
no_umockdev_pc=$(pkg_config_without build-no-umockdev/pkgconfig umockdev-1.0)
PKG_CONFIG_LIBDIR=$no_umockdev_pc PKG_CONFIG_PATH='' cmake -S . -B build-no-umockdev \
  -DCMAKE_DISABLE_FIND_PACKAGE_HDF5=ON --fresh >build-no-umockdev/configure.log
part_off_check build-no-umockdev/configure.log "the USB platform's emulated units"
part_off_check build-no-umockdev/configure.log "the tool's HDF5 recordings"
cmake --build build-no-umockdev -j "$jobs" --target nuvari_tool nuvari_bench nuvari_tests >/dev/null

# Benchmarks: a few cases, briefly. Nothing about time is judged here; the
# program fails if a case fails or a command takes a heap block. About a second.
echo "== benchmark smoke run"
build-test/bench/nuvari_bench --benchmark_min_time=0.01 \
  --benchmark_filter='^(Counter_Read|Counter_Read/shared|Fifo_Read/512|Device_Open/4)/(library|bare)' \
  >build-test/bench-smoke.log
if ! grep -q 'Counter_Read/library/' build-test/bench-smoke.log; then
  cat build-test/bench-smoke.log
  echo "the benchmark smoke run ran no case" >&2
  exit 1
fi
# The acquisition library beside a bare loop, for a second: it fails only if entries were lost.
build-test/bench/nuvari_acquire_bench --seconds=1 >/dev/null
# The same through Python beside it (Debian's Python, which has NumPy): it fails only if entries were lost.
/usr/bin/python3 bench/acquire_python.py build-test 1 >/dev/null
# The recording benchmark for a second: it fails only if entries were lost.
python3 bench/record_bench.py build-test/tools/nuvari 1 >/dev/null
# nuvari serve under load for a second: it fails only if the recording lost entries.
/usr/bin/python3 bench/serve_bench.py build-test/tools/nuvari 1 >/dev/null
# Three publishers through a local broker into one gatherer for a second:
# it fails only if entries were lost.
/usr/bin/python3 bench/mqtt_bench.py build-test/tools/nuvari 1 >/dev/null
# The plot benchmark on a minute of twelve channels (with h5py, where the
# tool has HDF5): it fails only if the plot fails.
if grep -q '^NUVARI_HDF5:BOOL=ON' build-test/CMakeCache.txt; then
  /usr/bin/python3 bench/plot_bench.py build-test/tools/nuvari 60 >/dev/null
fi
echo "== address and undefined-behaviour sanitizers"
run_suite build-asan "${suite_parts[@]}" -DNUVARI_SANITIZE=address,undefined

# Reliability: the concurrency tests under ThreadSanitizer (only they are built),
# then the fuzz targets for a bounded time; any race or finding fails the run.
# A finding is left in build-fuzz/ as crash-* (os-descriptors-crash-*); add it
# to fuzz/corpus/ (fuzz/os_descriptors_corpus/) once fixed.
echo "== thread sanitizer: concurrent use"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_SANITIZE=thread \
  -DNUVARI_WARNINGS_AS_ERRORS=ON -DNUVARI_BUILD_TESTS=ON -DNUVARI_BUILD_TOOL=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target nuvari_concurrency_test tool_recording_tests acquire_tests
# Without address randomisation, so ThreadSanitizer finds its memory layout on
# any kernel. A program that passes having run no test fails here.
tsan_run() {
  local log=build-tsan/$(basename "$1").log
  if ! TSAN_OPTIONS="halt_on_error=1" setarch "$(uname -m)" -R "$@" >"$log" 2>&1 ||
     ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
    cat "$log"
    echo "$1 failed or ran no test" >&2
    exit 1
  fi
  grep '^\[  PASSED  \]' "$log"
}
tsan_run build-tsan/tests/reliability/nuvari_concurrency_test
# The recording engine: a thread a unit, writing into one file.
tsan_run build-tsan/tests/tool/tool_recording_tests
# The acquisition library: a thread a unit, consumers pulling beside them,
# channels added and removed while it runs (not the sweep of every failing
# platform call, which the native run covers: a hundred runs of the same threads).
tsan_run build-tsan/tests/acquire/acquire_tests --gtest_filter=-EveryCall/*
echo "== fuzzing (libFuzzer with address and undefined-behaviour sanitizers)"
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVARI_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target nuvari_fuzz os_descriptors_fuzz
# fuzz_run TARGET PREFIX CORPUS OPTIONS...: the target over its committed
# corpus, then over inputs of its own making, kept in PREFIXcorpus; findings
# are PREFIXcrash-*, the log PREFIXfuzz.log.
fuzz_run() {
  local target=$1 prefix=$2 corpus=$3; shift 3
  mkdir -p "${prefix}corpus"
  if ! "build-fuzz/$target" "$@" -timeout=10 -print_final_stats=1 -artifact_prefix="$prefix" \
      "${prefix}corpus" "$corpus" >"${prefix}fuzz.log" 2>&1; then
    tail -n 60 "${prefix}fuzz.log"
    echo "fuzzing found a fault: see ${prefix}crash-* and ${prefix}fuzz.log" >&2
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|new_units_added))' "${prefix}fuzz.log"
}
fuzz_run nuvari_fuzz build-fuzz/ fuzz/corpus -max_total_time="${NUVARI_FUZZ_SECONDS:-60}"
# The parsers of what any USB device declares: a fixed number of new inputs
# (about 30 s here) from seeds that are whole descriptors.
fuzz_run os_descriptors_fuzz build-fuzz/os-descriptors- fuzz/os_descriptors_corpus \
  -runs="${NUVARI_OS_FUZZ_RUNS:-5000000}"

# Windows: NUVARI.dll and the suite cross-built with MinGW-w64 (preset
# "windows", build-win/), the suite run by Wine's loader through CTest, with
# the forwarding setupapi.dll and winusb.dll beside the programs. The export and
# import check of the DLL is one of its tests. The Wine session is ended after.
echo "== Windows (MinGW-w64 build, suite under Wine)"
cmake --preset windows -DNUVARI_WARNINGS_AS_ERRORS=ON -DNUVARI_BUILD_TESTS=ON \
  -DNUVARI_BUILD_TOOL=ON >/dev/null
cmake --build --preset windows -j "$jobs"
status=0
ctest --preset windows --no-tests=error -j "$jobs" || status=$?
cmake/wine.sh --prefix build-win/wine-prefix --stop

# The 32-bit face: the same suite for x86 (preset "windows-x86", build-win32/),
# under 32-bit Wine; besides, the exports are called as __stdcall with the
# stack pointer checked, and NUVARI.lib is linked by lld-link.
echo "== Windows x86 (MinGW-w64 i686 build, suite under 32-bit Wine)"
cmake --preset windows-x86 -DNUVARI_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset windows-x86 -j "$jobs"
# 32-bit Wine kills a process that ends while one of its threads is still
# starting (docs/windows.md). Our test programs wait for their threads at the
# end; for what else may meet it, a test that fails is run once more, so a
# fault of ours, which fails both times, still fails the stage. Every rerun
# is printed.
ctest --preset windows-x86 --no-tests=error --repeat until-pass:2 -j "$jobs" || status=$?
cmake/wine.sh --arch win32 --prefix build-win32/wine-prefix --stop
exit "$status"
