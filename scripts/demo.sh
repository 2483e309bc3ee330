#!/usr/bin/env bash
# The main job on simulated units: build, then tour them with `nuvari demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target nuvari_tool
# --sim: the simulated units, also where libusb would find real ones.
build/tools/nuvari --sim demo
