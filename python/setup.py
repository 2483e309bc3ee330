"""The build step that puts the native library into the package.

By default it builds the library with CMake from the source tree this
directory sits in (a C++17 compiler and CMake are needed) and installs it
beside the package's modules. NUVARI_LIBRARY_FILE instead names a library
built already (NUVARI.dll for a Windows wheel), which is packaged as it is,
and the acquisition library after it (nuvari_acquire.dll; os.pathsep between).
Everything else is in pyproject.toml."""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:  # setuptools 70 and later carry bdist_wheel themselves
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from nuvari_build import needs_message
        sys.exit(needs_message(["wheel"]))

HERE = os.path.dirname(os.path.abspath(__file__))


def source_dir():
    return os.environ.get("NUVARI_SOURCE_DIR", os.path.dirname(HERE))


def project_version():
    """The version the CMake project declares, read as the package reads it."""
    spec = importlib.util.spec_from_file_location(
        "nuvari_version", os.path.join(HERE, "nuvari", "_version.py"))
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except RuntimeError as error:
        sys.exit(str(error))
    return module.__version__


class NativeBuild(build_py):
    """build_py, and then the native library into the package."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "nuvari")
        # The built package states its version; it has no source tree to read it from.
        with open(os.path.join(target, "_version.py"), "w", encoding="utf-8") as f:
            f.write(f'"""The version of the CMake project this package was built from."""\n\n'
                    f'__version__ = "{project_version()}"\n')
        prebuilt = os.environ.get("NUVARI_LIBRARY_FILE")
        if prebuilt:
            # The library, and the acquisition library after it (os.pathsep between).
            for library in prebuilt.split(os.pathsep):
                shutil.copyfile(library, os.path.join(target, os.path.basename(library)))
            return
        for library in self.native_libraries():
            # The real file under the name the loader looks for: wheels keep no symlinks.
            shutil.copyfile(library, os.path.join(target, os.path.basename(library)))

    def native_libraries(self):
        source = source_dir()
        if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
            sys.exit(f"nuvari: no NUVARI source tree at {source}: install from a checkout "
                     f"(pip install ./python), or set NUVARI_SOURCE_DIR or NUVARI_LIBRARY_FILE")
        cmake = os.environ.get("CMAKE", "cmake")
        if shutil.which(cmake) is None:
            sys.exit("nuvari: building the native library needs CMake and a C++17 compiler "
                     "(Debian: cmake g++); or set NUVARI_LIBRARY_FILE to a built library")
        build = os.path.abspath(os.path.join(self.get_finalized_command("build").build_temp,
                                             "native"))
        prefix = os.path.join(build, "prefix")
        # The library alone: no tests, tool or benchmarks, whatever this machine has.
        self.spawn([cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DNUVARI_BUILD_TESTS=OFF", "-DNUVARI_BUILD_TOOL=OFF",
                    "-DNUVARI_BUILD_BENCH=OFF"])
        self.spawn([cmake, "--build", build, "--parallel", str(os.cpu_count() or 1)])
        shutil.rmtree(prefix, ignore_errors=True)
        # Installed, the library finds its platform beside itself ($ORIGIN).
        self.spawn([cmake, "--install", build, "--prefix", prefix])
        found = glob.glob(os.path.join(prefix, "lib*", "libnuvari*.so"))
        found += glob.glob(os.path.join(prefix, "bin", "x*", "NUVARI.dll"))
        found += glob.glob(os.path.join(prefix, "bin", "x*", "nuvari_acquire.dll"))
        if not found:
            sys.exit(f"nuvari: the CMake build installed no library into {prefix}")
        return found


class NativeDistribution(Distribution):
    """The package carries a native library: it is installed as platform-specific."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for one platform (it carries a native library) but any Python 3:
    the binding is ctypes, with no extension module."""

    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


setup(version=project_version(), distclass=NativeDistribution,
      cmdclass={"build_py": NativeBuild, "bdist_wheel": PlatformWheel})
