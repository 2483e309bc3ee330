"""Finding and loading the native library, and the nine functions' prototypes."""

from __future__ import annotations

import ctypes
import os
import platform
import struct
from typing import Any, Callable, List, Mapping, Optional, Tuple

ENV_VAR = "NUVARI_LIBRARY"
"""The environment variable that names the library to load (a file or its directory)."""
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
POINTER_BITS = struct.calcsize("P") * 8
"""This Python's pointer size: a process loads only a DLL of its own."""


class LibraryNotFoundError(OSError):
    """The native library could not be loaded from any place looked at.

    ``tried`` lists each place with the reason it failed.
    """

    def __init__(self, message: str, tried: List[Tuple[str, str, str]]) -> None:
        super().__init__(message)
        self.tried = tried


def library_name(system: str) -> str:
    """The library's file name on `system` (as platform.system() names it)."""
    return "NUVARI.dll" if system == "Windows" else "libnuvari.so"


def windows_face(pointer_bits: int) -> str:
    """The folder of a Windows install (bin/x64, bin/x86) whose DLL a Python of
    `pointer_bits` can load."""
    return "x64" if pointer_bits == 64 else "x86"


def loader_name(system: str, pointer_bits: int) -> str:
    """The ctypes loader for the library's calling convention: WinDLL (__stdcall)
    for the 32-bit DLL, CDLL where there is one convention (64-bit Windows, Linux)."""
    return "WinDLL" if system == "Windows" and pointer_bits == 32 else "CDLL"


def candidates(system: str, env: Mapping[str, str], package_dir: str = PACKAGE_DIR,
               pointer_bits: int = POINTER_BITS) -> List[Tuple[str, str]]:
    """The places to load from, in order, each as (what to load, where it came from).

    An override in NUVARI_LIBRARY (a file, or a directory holding the library;
    on Windows also an install's bin/, whose x64/ or x86/ folder is taken as
    this Python's pointer size asks) is the only place looked at. Otherwise:
    beside this package, then the system's search: on Windows each directory
    on PATH and then the loader's own search, elsewhere the dynamic loader's
    search by name.
    """
    name = library_name(system)
    override = env.get(ENV_VAR)
    if override:
        path = os.path.join(override, name) if os.path.isdir(override) else override
        face = os.path.join(override, windows_face(pointer_bits), name)
        if system == "Windows" and not os.path.exists(path) and os.path.exists(face):
            path = face
        return [(path, ENV_VAR)]
    places = [(os.path.join(package_dir, name), "beside the package")]
    if system == "Windows":
        # Python 3.8 and later no longer let the loader search PATH for a bare name.
        for directory in env.get("PATH", "").split(os.pathsep):
            if directory:
                places.append((os.path.join(directory, name), "PATH"))
    places.append((name, "system search path"))
    return places


def failure_message(system: str, tried: List[Tuple[str, str, str]], pointer_bits: int) -> str:
    """The one message that lists every place looked at and why it failed."""
    lines = [f"cannot load the NUVARI library {library_name(system)}; looked at:"]
    lines += [f"  {place} ({origin}): {reason}" for place, origin, reason in tried]
    if system == "Windows":
        face = windows_face(pointer_bits)
        wheel = "win_amd64" if face == "x64" else "win32"
        lines.append(f"This Python is {pointer_bits}-bit: it loads only the {face} NUVARI.dll "
                     f"(bin/{face}/ of an install, or the {wheel} wheel of this package).")
    lines.append(f"Install the package with pip (it builds the library into it), put the "
                 f"library on the system's search path, "
                 f"or set {ENV_VAR} to its path.")
    return "\n".join(lines)


def load(system: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
         package_dir: str = PACKAGE_DIR, loader: Optional[Callable[[str], Any]] = None) -> Any:
    """Loads the library from the first place that works; raises LibraryNotFoundError."""
    system = system or platform.system()
    env = os.environ if env is None else env
    if loader is None:
        loader = getattr(ctypes, loader_name(system, POINTER_BITS))
    tried: List[Tuple[str, str, str]] = []
    for place, origin in candidates(system, env, package_dir):
        if os.path.isabs(place) and not os.path.exists(place):
            tried.append((place, origin, "no such file"))
            continue
        try:
            return _prototypes_set(loader(place))
        except OSError as error:
            tried.append((place, origin, str(error) or type(error).__name__))
    raise LibraryNotFoundError(failure_message(system, tried, POINTER_BITS), tried)


def _prototypes_set(lib: Any) -> Any:
    i16, u8, i32 = ctypes.c_int16, ctypes.c_uint8, ctypes.c_int32
    p_i32 = ctypes.POINTER(i32)
    prototypes = {
        "Nuvari_Device_Open": (i16, [i16]),
        "Nuvari_Device_Close": (None, [i16]),
        "Nuvari_Cycle_Set": (i16, [i16, u8, i32]),
        "Nuvari_Counter_Start": (i16, [i16, u8, u8]),
        "Nuvari_Counter_Stop": (i16, [i16, u8]),
        "Nuvari_Status_Read": (i16, [i16, u8, ctypes.POINTER(u8)]),
        "Nuvari_Counter_Read": (i16, [i16, u8, p_i32, p_i32]),
        "Nuvari_Fifo_Cnt": (i16, [i16, u8, ctypes.POINTER(i16)]),
        "Nuvari_Fifo_Read": (i16, [i16, u8, ctypes.POINTER(i16), p_i32, p_i32]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
