#!/usr/bin/env bash
# The main job on simulated units: build the library and the tool, then tour
# the units with `nuvari demo`. It configures only what it builds (in build/,
# or the folder NUVARI_DEMO_BUILD names): the suite's parts stay off whatever
# this machine has. Extra arguments go to CMake's configure; NUVARI_JOBS
# limits the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
dir=${NUVARI_DEMO_BUILD:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_BUILD_TOOL=ON \
  -DNUVARI_BUILD_TESTS=OFF -DNUVARI_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" -j "${NUVARI_JOBS:-$(nproc)}" --target nuvari_tool
# The tour starts from fresh simulated units of its own, whatever the user's
# shared ones are doing (held by a program, unplugged, silenced). --sim: the
# simulated units, also where libusb would find real ones.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
"$dir/tools/nuvari" --sim demo
