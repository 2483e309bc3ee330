#!/usr/bin/env bash
# The main job on simulated units: build, then run the example against them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target read_counter
build/examples/read_counter
