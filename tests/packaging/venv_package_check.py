"""The installed package, used from a venv as a user does, with no environment
variable and no source tree beside it: the library inside the package is the
one loaded, the type hints ship with it, the metadata names the license and
the project's version, which the package says too; the acquisition library
is found beside the library, with no environment variable either.
Usage: VENV/bin/python venv_package_check.py VENV VERSION"""
import os
import sys
from importlib import metadata

import nuvari

with nuvari.Unit(0) as unit:
    reading = unit.channels[0].read()
loaded = os.path.realpath(nuvari.library()._name)
assert loaded.startswith(os.path.realpath(sys.argv[1]) + os.sep), f"loaded {loaded}"
assert os.path.isfile(os.path.join(os.path.dirname(nuvari.__file__), "py.typed"))
assert metadata.metadata("nuvari")["License"] == "MIT", metadata.metadata("nuvari")["License"]
assert nuvari.__version__ == metadata.version("nuvari") == sys.argv[2], nuvari.__version__
with nuvari.acquire([(0, 0, nuvari.Mode.PERIODIC_SAMPLING, 1)], duration=0.2) as acq:
    entries = sum(len(item) for item in acq if not isinstance(item, nuvari.Event))
assert entries > 0 and acq.end is not None and acq.end.status == nuvari.EndReason.DURATION
acquire_loaded = os.path.realpath(nuvari.acquire_library()._name)
assert os.path.dirname(acquire_loaded) == os.path.dirname(loaded), acquire_loaded
print(f"{sys.executable} {sys.version.split()[0]}: read unit 0: {reading}, "
      f"units {nuvari.units()}, library {loaded}, {entries} entries acquired through {acquire_loaded}")
