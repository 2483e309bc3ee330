#!/usr/bin/env bash
# What a Python user does on a fresh clone, offline: make a venv that sees
# Debian's setuptools and wheel, install the package with the one pip command
# of the README (which builds the native library with CMake), then use it from
# elsewhere with no environment variable: the library must be inside the package.
# Usage: python_venv_check.sh PYTHON SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=$1 source=$2 work=$3 version=$4

rm -rf "$work"
mkdir -p "$work/clone"
# A clone's files: the tree without builds of its own or version control.
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./python/build \
  --exclude='./python/*.egg-info' --exclude='__pycache__' -cf - . | tar -C "$work/clone" -xf -

"$python" -m venv --system-site-packages "$work/venv"
cd "$work/clone"
env -u NUVARI_LIBRARY -u NUVARI_ACQUIRE_LIBRARY "$work/venv/bin/python" -m pip install --quiet --no-build-isolation \
  --no-index ./python

cd "$work"
env -u NUVARI_LIBRARY -u NUVARI_ACQUIRE_LIBRARY -u PYTHONPATH "$work/venv/bin/python" "$here/venv_package_check.py" "$work/venv" \
  "$version"
