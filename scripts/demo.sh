#!/usr/bin/env bash
# The main job on simulated units: build, then tour them with `nuvari demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target nuvari_tool
# The tour starts from fresh simulated units of its own, whatever the user's
# shared ones are doing (held by a program, unplugged, silenced). --sim: the
# simulated units, also where libusb would find real ones.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
build/tools/nuvari --sim demo
