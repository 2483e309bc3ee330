#!/usr/bin/env bash
# Benchmarks: builds Release, times every exported function against the bare
# platform calls it makes, counts heap blocks, platform calls and
# instructions, and writes the tables into bench/README.md.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=Fifo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The library straight over the simulated units, as every figure here has
# always been measured (a build without the USB platform, which would add
# its choice of units to every call).
dir=build-release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNUVARI_BUILD_TESTS=OFF -DNUVARI_BUILD_BENCH=ON \
  -DNUVARI_USB=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nuvari_bench nuvari_callgrind_calls nuvari_acquire_bench nuvari_tool
# The USB platform's instructions per exchange, where libusb and umockdev are.
usb_dir=build-release-usb
if cmake -S . -B "$usb_dir" -DCMAKE_BUILD_TYPE=Release -DNUVARI_BUILD_TESTS=OFF \
     -DNUVARI_BUILD_BENCH=ON -DNUVARI_USB=ON >/dev/null 2>&1 &&
   cmake --build "$usb_dir" -j "$(nproc)" --target nuvari_usb_callgrind_calls >/dev/null; then :
else usb_dir=; fi

tables=$(mktemp)
results=$(mktemp)
trap 'rm -f "$tables" "$results"' EXIT
# Medians of seven runs, the cases' runs interleaved so that a slow moment of
# a shared machine does not fall on one side of a comparison only.
"$dir/bench/nuvari_bench" --benchmark_repetitions=7 --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --table="$tables" "$@"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "Measured $(date -u +%Y-%m-%d) on $cpu, $(nproc) cores (\`nproc\`), Release build," \
    "by \`scripts/bench.sh\`. Times are medians of seven interleaved runs; compare them only" \
    "within one run."
  echo
  cat "$tables"
  # The acquisition library beside a bare loop of FIFO reads, then through
  # Python (Debian's, which has NumPy) beside it, 60 s each.
  /usr/bin/python3 bench/acquire_python.py "$dir" "${NUVARI_ACQUIRE_SECONDS:-60}"
  echo
  bench/callgrind.sh "$dir" $usb_dir
  echo
  echo "nuvari serve: 8 viewers of 12 channels at cycle 1 and a recording, for 20 s" \
    "(\`bench/serve_bench.py\`):"
  echo
  /usr/bin/python3 bench/serve_bench.py "$dir/tools/nuvari" 20
} >"$results"

# bench/README.md shows the latest results between its two markers.
awk -v results="$results" '
  /<!-- bench results begin -->/ {
    print
    while ((getline line < results) > 0) print line
    skip = 1
    next
  }
  /<!-- bench results end -->/ { skip = 0 }
  !skip' bench/README.md >"$tables"
cp "$tables" bench/README.md
echo "written: bench/README.md"
