"""The package's build backend: setuptools' own, once this Python is known to
have what building needs. A Python without setuptools or wheel (pyenv's,
conda's, a venv of either) gets one message that says exactly what to run,
instead of an ImportError from inside pip."""

import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"


def modules_missing(python_has=importlib.util.find_spec):
    """What this Python lacks of setuptools and wheel (setuptools 70.1 and
    later build wheels themselves)."""
    if python_has("setuptools") is None:
        return ["setuptools", "wheel"] if python_has("wheel") is None else ["setuptools"]
    if python_has("wheel") is None and python_has("setuptools.command.bdist_wheel") is None:
        return ["wheel"]
    return []


def debian_python_builds():
    """Whether Debian's Python has setuptools and wheel (python3-setuptools, python3-wheel)."""
    try:
        return subprocess.run([DEBIAN_PYTHON, "-c", "import setuptools, wheel"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def needs_message(missing, python=sys.executable, source=HERE, debian_builds=None):
    """The message for a Python that lacks `missing`, with the commands to run."""
    if debian_builds is None:
        debian_builds = debian_python_builds()
    lines = [f"nuvari: building needs the {' and '.join(missing)} package"
             f"{'s' if len(missing) > 1 else ''}, which this Python ({python}) lacks. Either:",
             "  online, let pip fetch what building needs (without --no-build-isolation):",
             f"    {python} -m pip install {source}"]
    wheels = os.path.join(os.path.dirname(source), "build-wheel")
    if debian_builds:
        lines += ["  or offline, build the wheel with Debian's Python and install it here:",
                  f"    {DEBIAN_PYTHON} -m pip wheel --no-build-isolation --no-deps "
                  f"--wheel-dir {wheels} {source}",
                  f"    {python} -m pip install --no-index --find-links {wheels} nuvari"]
    else:
        lines += ["  or offline on Debian: sudo apt-get install python3-setuptools python3-wheel,",
                  "    then make the venv from /usr/bin/python3 with --system-site-packages."]
    return "\n".join(lines)


_missing = modules_missing()
if _missing:
    sys.exit(needs_message(_missing))

from setuptools.build_meta import *  # noqa: E402,F401,F403  (the hooks pip calls)
