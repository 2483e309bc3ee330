"""Where the native library is looked for, and the one error when it is nowhere."""

import os
import shutil

import pytest

import nuvari
from nuvari import _library


def test_linux_looks_beside_the_package_then_the_loader_search():
    assert _library.candidates("Linux", {}, "/pkg") == [
        ("/pkg/libnuvari.so", "beside the package"),
        ("libnuvari.so", "system search path"),
    ]


def test_windows_looks_beside_the_package_then_on_path_then_the_loader_search():
    env = {"PATH": os.pathsep.join(["/a", "", "/b"])}
    assert _library.candidates("Windows", env, "/pkg") == [
        ("/pkg/NUVARI.dll", "beside the package"),
        ("/a/NUVARI.dll", "PATH"),
        ("/b/NUVARI.dll", "PATH"),
        ("NUVARI.dll", "system search path"),
    ]


def test_the_override_is_the_only_place_and_may_name_a_directory(tmp_path):
    file = str(tmp_path / "custom.so")
    assert _library.candidates("Linux", {"NUVARI_LIBRARY": file}, "/pkg") == [
        (file, "NUVARI_LIBRARY")]
    assert _library.candidates("Windows", {"NUVARI_LIBRARY": str(tmp_path)}, "/pkg") == [
        (str(tmp_path / "NUVARI.dll"), "NUVARI_LIBRARY")]


@pytest.mark.parametrize("pointer_bits, face", [(64, "x64"), (32, "x86")])
def test_an_install_folder_gives_the_dll_of_this_pythons_pointer_size(tmp_path, pointer_bits, face):
    bin_dir = tmp_path / "bin"
    for arch in ("x64", "x86"):
        (bin_dir / arch).mkdir(parents=True)
        (bin_dir / arch / "NUVARI.dll").write_bytes(arch.encode())
    env = {"NUVARI_LIBRARY": str(bin_dir)}
    assert _library.candidates("Windows", env, "/pkg", pointer_bits) == [
        (str(bin_dir / face / "NUVARI.dll"), "NUVARI_LIBRARY")]
    # A DLL right in the folder named is still the one taken.
    (bin_dir / "NUVARI.dll").write_bytes(b"plain")
    assert _library.candidates("Windows", env, "/pkg", pointer_bits) == [
        (str(bin_dir / "NUVARI.dll"), "NUVARI_LIBRARY")]


@pytest.mark.parametrize("system, pointer_bits, loader", [
    ("Windows", 32, "WinDLL"),  # the x86 DLL is __stdcall
    ("Windows", 64, "CDLL"),
    ("Linux", 64, "CDLL"),
    ("Linux", 32, "CDLL"),
])
def test_the_loader_matches_the_calling_convention_of_the_dll(system, pointer_bits, loader):
    assert _library.loader_name(system, pointer_bits) == loader


@pytest.mark.parametrize("pointer_bits, face, wheel", [(64, "x64", "win_amd64"), (32, "x86", "win32")])
def test_the_windows_error_names_the_dll_this_python_can_load(pointer_bits, face, wheel):
    message = _library.failure_message("Windows", [], pointer_bits)
    assert f"{pointer_bits}-bit" in message
    assert f"bin/{face}/" in message and f"{wheel} wheel" in message


def _refusing_loader(place):
    raise OSError(f"{place}: wrong ELF class")


@pytest.mark.parametrize("system", ["Linux", "Windows"])
def test_one_error_names_every_place_and_on_windows_the_bitness(tmp_path, system):
    name = _library.library_name(system)
    on_path = tmp_path / "bin"
    on_path.mkdir()
    (on_path / name).write_bytes(b"not a library")
    env = {"PATH": f"{tmp_path / 'empty'}{os.pathsep}{on_path}"}
    with pytest.raises(nuvari.LibraryNotFoundError) as raised:
        _library.load(system, env, str(tmp_path / "pkg"), loader=_refusing_loader)
    message = str(raised.value)
    assert str(tmp_path / "pkg" / name) in message
    places = [place for place, _, _ in raised.value.tried]
    assert places == [place for place, _ in _library.candidates(system, env, str(tmp_path / "pkg"))]
    for place, _, reason in raised.value.tried:
        assert f"{place} " in message and reason in message
    assert "NUVARI_LIBRARY" in message
    assert ("64-bit" in message) == (system == "Windows")
    if system == "Windows":
        assert raised.value.tried[1][2] == "no such file"
        assert "wrong ELF class" in raised.value.tried[2][2]


def test_a_library_beside_the_package_is_loaded_without_help(tmp_path):
    built = os.environ["NUVARI_LIBRARY"]
    shutil.copy(built, tmp_path / "libnuvari.so")
    lib = _library.load("Linux", {}, str(tmp_path))
    assert lib.Nuvari_Device_Open(-1) == 1  # IdOutOfRange: a real call through the prototypes


def test_a_wrong_override_is_reported_not_passed_over(tmp_path):
    missing = str(tmp_path / "nowhere" / "libnuvari.so")
    with pytest.raises(nuvari.LibraryNotFoundError) as raised:
        _library.load("Linux", {"NUVARI_LIBRARY": missing})
    assert raised.value.tried == [(missing, "NUVARI_LIBRARY", "no such file")]


def test_the_acquisition_library_is_looked_for_beside_the_library_then_as_it_was():
    assert _library.acquire_candidates("Linux", {}, "/opt/n/lib/libnuvari.so", "/pkg") == [
        ("/opt/n/lib/libnuvari_acquire.so", "beside libnuvari.so"),
        ("/pkg/libnuvari_acquire.so", "beside the package"),
        ("libnuvari_acquire.so", "system search path"),
    ]
    # On Windows the acquisition DLL sits beside NUVARI.dll; a library loaded from
    # beside the package is looked at there once.
    env = {"PATH": "/a"}
    assert _library.acquire_candidates("Windows", env, "/pkg/NUVARI.dll", "/pkg") == [
        ("/pkg/nuvari_acquire.dll", "beside NUVARI.dll"),
        ("/a/nuvari_acquire.dll", "PATH"),
        ("nuvari_acquire.dll", "system search path"),
    ]


def test_the_acquisition_override_is_the_only_place(tmp_path):
    env = {"NUVARI_ACQUIRE_LIBRARY": str(tmp_path)}
    assert _library.acquire_candidates("Linux", env, "/x/libnuvari.so", "/pkg") == [
        (str(tmp_path / "libnuvari_acquire.so"), "NUVARI_ACQUIRE_LIBRARY")]


def test_an_acquisition_library_beside_the_library_is_loaded_without_help(tmp_path):
    shutil.copy(os.environ["NUVARI_ACQUIRE_LIBRARY"], tmp_path / "libnuvari_acquire.so")
    lib = _library.load_acquire(str(tmp_path / "libnuvari.so"), "Linux", {}, "/nowhere")
    assert lib.Nuvari_Status_Name(21) == b"AcquireEnded"  # a real call through the prototypes
    with pytest.raises(nuvari.LibraryNotFoundError) as raised:
        _library.load_acquire("/nowhere/libnuvari.so", "Linux", {}, "/nowhere")
    assert "NUVARI_ACQUIRE_LIBRARY" in str(raised.value)
    assert raised.value.tried[0] == ("/nowhere/libnuvari_acquire.so", "beside libnuvari.so",
                                     "no such file")
