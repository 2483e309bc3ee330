#!/usr/bin/env bash
# The Windows route of the Python package, as far as it goes without a Windows
# Python: a wheel built on this machine around the cross-built NUVARI.dll
# carries the DLL (stripped) and the acquisition DLL inside the package and is
# tagged for the Python of its face: PLATFORM win_amd64 (64-bit) or win32
# (32-bit). DLLS: NUVARI.dll and nuvari_acquire.dll, with ':' between.
# Usage: python_windows_wheel_check.sh PYTHON DLLS SOURCE_DIR WORK_DIR VERSION PLATFORM
set -euo pipefail
python=$1 dll=$2 source=$3 work=$4 version=$5 platform=$6

rm -rf "$work"
mkdir -p "$work"
cp -rL "$source/python" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
cd "$work/src"
NUVARI_SOURCE_DIR="$source" NUVARI_LIBRARY_FILE="$dll" "$python" setup.py -q bdist_wheel --plat-name "$platform" \
  -d "$work/dist" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
wheel=("$work"/dist/nuvari-"$version"-py3-none-"$platform".whl)
[[ -f ${wheel[0]} ]] || { ls "$work/dist"; exit 1; }
"$python" - "${wheel[0]}" "$dll" "$version" "$platform" <<'PY'
import os, struct, sys, zipfile
wheel, dlls, version, platform = sys.argv[1], sys.argv[2].split(":"), sys.argv[3], sys.argv[4]
with zipfile.ZipFile(wheel) as archive:
    names = archive.namelist()
    assert sorted(os.path.basename(dll) for dll in dlls) == ["NUVARI.dll", "nuvari_acquire.dll"]
    for dll in dlls:
        packaged = "nuvari/" + os.path.basename(dll)
        assert packaged in names, names
        inside = archive.read(packaged)
        assert inside == open(dll, "rb").read()
        # The PE header's machine: the DLL is the one the tag's Python can load.
        header = struct.unpack_from("<I", inside, 0x3C)[0]
        machine = struct.unpack_from("<H", inside, header + 4)[0]
        expected = {"win_amd64": 0x8664, "win32": 0x14C}[platform]
        assert machine == expected, f"{packaged}: machine {machine:#x} in a {platform} wheel"
    assert b".debug_" not in archive.read("nuvari/NUVARI.dll"), "the DLL in the wheel is not stripped"
    assert "nuvari/py.typed" in names
    assert f"nuvari-{version}.dist-info/LICENSE" in names, names
    assert "License: MIT\n" in archive.read(f"nuvari-{version}.dist-info/METADATA").decode()
    tags = archive.read(f"nuvari-{version}.dist-info/WHEEL").decode()
    built = archive.read("nuvari/_version.py").decode()
    assert f'__version__ = "{version}"' in built, built
    assert "Root-Is-Purelib: false" in tags and f"Tag: py3-none-{platform}" in tags, tags
print(f"{wheel}: NUVARI.dll (stripped) and nuvari_acquire.dll inside, tagged py3-none-{platform}")
PY
