#!/usr/bin/env bash
# What a Python user does on a fresh clone, offline: make a venv that sees
# Debian's setuptools and wheel, install the package with the one pip command
# of the README (which builds the native library with CMake), then use it from
# elsewhere with no environment variable: the library must be inside the package.
# Usage: python_venv_check.sh PYTHON SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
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
env -u NUVARI_LIBRARY -u NUVARI_ACQUIRE_LIBRARY -u PYTHONPATH "$work/venv/bin/python" - "$work/venv" "$version" <<'PY'
import importlib.metadata, os, sys
import nuvari
with nuvari.Unit(0) as unit:
    reading = unit.channels[0].read()
loaded = os.path.realpath(nuvari.library()._name)
assert loaded.startswith(os.path.realpath(sys.argv[1]) + os.sep), f"loaded {loaded}"
assert os.path.isfile(os.path.join(os.path.dirname(nuvari.__file__), "py.typed"))
# The project's version, in the package and in its metadata, with no source tree beside it.
assert nuvari.__version__ == importlib.metadata.version("nuvari") == sys.argv[2], nuvari.__version__
# The acquisition library beside it, found with no environment variable either.
with nuvari.acquire([(0, 0, nuvari.Mode.PERIODIC_SAMPLING, 1)], duration=0.2) as acq:
    entries = sum(len(item) for item in acq if not isinstance(item, nuvari.Event))
assert entries > 0 and acq.end is not None and acq.end.status == nuvari.EndReason.DURATION
acquire_loaded = os.path.realpath(nuvari.acquire_library()._name)
assert os.path.dirname(acquire_loaded) == os.path.dirname(loaded), acquire_loaded
print(f"venv package read unit 0: {reading}, units {nuvari.units()}, library {loaded}, "
      f"{entries} entries acquired through {acquire_loaded}")
PY
