"""Finding and loading the native libraries, and their functions' prototypes:
the library of the nine functions, and the acquisition library beside it."""

from __future__ import annotations

import ctypes
import os
import platform
import struct
from typing import Any, Callable, List, Mapping, Optional, Tuple

ENV_VAR = "NUVARI_LIBRARY"
"""The environment variable that names the library to load (a file or its directory)."""
ACQUIRE_ENV_VAR = "NUVARI_ACQUIRE_LIBRARY"
"""The environment variable that names the acquisition library (a file or its directory)."""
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


def acquire_library_name(system: str) -> str:
    """The acquisition library's file name on `system`."""
    return "nuvari_acquire.dll" if system == "Windows" else "libnuvari_acquire.so"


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


def acquire_candidates(system: str, env: Mapping[str, str], core_path: str,
                       package_dir: str = PACKAGE_DIR) -> List[Tuple[str, str]]:
    """The places to load the acquisition library from, in order, given the
    path the library of the nine functions was loaded from.

    An override in NUVARI_ACQUIRE_LIBRARY (a file or its directory) is the only
    place looked at. Otherwise it is the library's companion: it is looked for
    beside the library loaded (wherever NUVARI_LIBRARY or the search found it:
    an install's lib/ or bin/x64/, a wheel's package), then beside this package
    and on the system's search path.
    """
    name = acquire_library_name(system)
    override = env.get(ACQUIRE_ENV_VAR)
    if override:
        path = os.path.join(override, name) if os.path.isdir(override) else override
        return [(path, ACQUIRE_ENV_VAR)]
    places: List[Tuple[str, str]] = []
    if os.path.isabs(core_path):
        places.append((os.path.join(os.path.dirname(core_path), name),
                       f"beside {os.path.basename(core_path)}"))
    # The rest of the library's own search, each place asked for this name.
    without_override = {key: value for key, value in env.items() if key != ENV_VAR}
    for place, origin in candidates(system, without_override, package_dir):
        place = os.path.join(os.path.dirname(place), name) if os.path.dirname(place) else name
        if place not in [known for known, _ in places]:
            places.append((place, origin))
    return places


def _first_loaded(places: List[Tuple[str, str]], loader: Callable[[str], Any],
                  prepare: Callable[[Any], Any]) -> Tuple[Any, List[Tuple[str, str, str]]]:
    """The first of `places` that loads, prepared; else None and why each failed."""
    tried: List[Tuple[str, str, str]] = []
    for place, origin in places:
        if os.path.isabs(place) and not os.path.exists(place):
            tried.append((place, origin, "no such file"))
            continue
        try:
            return prepare(loader(place)), tried
        except OSError as error:
            tried.append((place, origin, str(error) or type(error).__name__))
    return None, tried


def load(system: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
         package_dir: str = PACKAGE_DIR, loader: Optional[Callable[[str], Any]] = None) -> Any:
    """Loads the library from the first place that works; raises LibraryNotFoundError."""
    system = system or platform.system()
    env = os.environ if env is None else env
    if loader is None:
        loader = getattr(ctypes, loader_name(system, POINTER_BITS))
    lib, tried = _first_loaded(candidates(system, env, package_dir), loader, _prototypes_set)
    if lib is not None:
        return lib
    raise LibraryNotFoundError(failure_message(system, tried, POINTER_BITS), tried)


def load_acquire(core_path: str, system: Optional[str] = None,
                 env: Optional[Mapping[str, str]] = None, package_dir: str = PACKAGE_DIR,
                 loader: Optional[Callable[[str], Any]] = None) -> Any:
    """Loads the acquisition library (after the library of the nine functions,
    loaded from `core_path`, so that it uses that very copy); raises
    LibraryNotFoundError."""
    system = system or platform.system()
    env = os.environ if env is None else env
    if loader is None:
        loader = getattr(ctypes, loader_name(system, POINTER_BITS))
    places = acquire_candidates(system, env, core_path, package_dir)
    lib, tried = _first_loaded(places, loader, _acquire_prototypes_set)
    if lib is not None:
        return lib
    lines = [f"cannot load the NUVARI acquisition library {acquire_library_name(system)}; "
             f"looked at:"]
    lines += [f"  {place} ({origin}): {reason}" for place, origin, reason in tried]
    lines.append(f"It is installed beside {library_name(system)}; or set {ACQUIRE_ENV_VAR} "
                 f"to its path.")
    raise LibraryNotFoundError("\n".join(lines), tried)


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


class Record(ctypes.Structure):
    """NuvariRecord of nuvari_acquire.h, field for field."""

    _fields_ = [("sample_index", ctypes.c_int64), ("count", ctypes.c_int64),
                ("mono_ns", ctypes.c_int64), ("utc_ns", ctypes.c_int64),
                ("sample_ns", ctypes.c_int64), ("first", ctypes.c_int32),
                ("second", ctypes.c_int32), ("unit", ctypes.c_int16), ("status", ctypes.c_int16),
                ("channel", ctypes.c_uint8), ("kind", ctypes.c_uint8), ("mode", ctypes.c_uint8),
                ("call", ctypes.c_uint8)]


def _acquire_prototypes_set(lib: Any) -> Any:
    i16, u8, i32, u32, i64, u64 = (ctypes.c_int16, ctypes.c_uint8, ctypes.c_int32,
                                   ctypes.c_uint32, ctypes.c_int64, ctypes.c_uint64)
    handle, p_handle = ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)
    prototypes = {
        "Nuvari_Acquisition_Create": (i16, [p_handle]),
        "Nuvari_Acquisition_Destroy": (i32, [handle]),
        "Nuvari_Acquisition_TimeBase_Set": (i16, [handle, ctypes.c_double]),
        "Nuvari_Acquisition_Poll_Set": (i16, [handle, u32]),
        "Nuvari_Acquisition_Retry_Set": (i16, [handle, u32, u32]),
        "Nuvari_Acquisition_Duration_Set": (i16, [handle, u32]),
        "Nuvari_Acquisition_Channel_Add": (i16, [handle, i16, u8, u8, i32]),
        "Nuvari_Acquisition_Channel_Remove": (i16, [handle, i16, u8]),
        "Nuvari_Acquisition_Start": (i16, [handle]),
        "Nuvari_Acquisition_Stop": (i16, [handle, ctypes.POINTER(i32)]),
        "Nuvari_Consumer_Create": (i16, [handle, u32, p_handle]),
        "Nuvari_Consumer_Destroy": (None, [handle]),
        "Nuvari_Consumer_Pull": (i16, [handle, ctypes.POINTER(Record), u32,
                                       ctypes.POINTER(u32), u32]),
        "Nuvari_Consumer_Totals_Get": (i16, [handle, ctypes.POINTER(u64), ctypes.POINTER(u64)]),
        "Nuvari_Acquire_Clock_Get": (i16, [ctypes.POINTER(i64), ctypes.POINTER(i64)]),
        "Nuvari_Record_Kind_Name": (ctypes.c_char_p, [u8]),
        "Nuvari_Call_Name": (ctypes.c_char_p, [u8]),
        "Nuvari_End_Name": (ctypes.c_char_p, [i16]),
        "Nuvari_Status_Name": (ctypes.c_char_p, [i16]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
