"""The package's version: the one the CMake project declares in the source
tree's CMakeLists.txt, the one place it is written. Building the package
(setup.py) writes it into this module of the built copy; run from a source
tree (or NUVARI_SOURCE_DIR's), the module reads it from there."""

import os
import re


def project_version_read() -> str:
    """The VERSION of the project() call in the source tree's CMakeLists.txt."""
    source = os.environ.get("NUVARI_SOURCE_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..")
    path = os.path.join(source, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise RuntimeError(f"nuvari: no source tree to take the version from ({error}): "
                           f"install from a checkout (pip install ./python), or set "
                           f"NUVARI_SOURCE_DIR") from error
    found = re.search(r"^project\(nuvari VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b", text, re.MULTILINE)
    if found is None:
        raise RuntimeError(f"nuvari: no project(nuvari VERSION x.y.z) in {path}")
    return found.group(1)


__version__ = project_version_read()
