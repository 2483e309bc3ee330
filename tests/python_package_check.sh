#!/usr/bin/env bash
# What a Python user does: install the build, copy its libraries into the
# package, `pip install` it (offline, with the setuptools at hand), then use
# it with no environment variable: it must find the library beside itself.
# Usage: python_package_check.sh PYTHON BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1 build=$2 source=$3 work=$4

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp -r "$source/python" "$work/src"
cp "$work"/prefix/lib*/libnuvari*.so "$work/src/nuvari/"
"$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --no-index --no-deps --target "$work/site" "$work/src"

cd "$work"
env -u NUVARI_LIBRARY PYTHONPATH="$work/site" "$python" - "$work/site/nuvari" <<'PY'
import os, sys
import nuvari
with nuvari.Unit(0) as unit:
    reading = unit.channels[0].read()
loaded = os.path.dirname(nuvari.library()._name)
assert loaded == sys.argv[1], f"loaded from {loaded}, not beside the package"
print(f"installed package read unit 0: {reading}, library from {loaded}")
PY
