#!/usr/bin/env bash
# The Windows route of the Python package, as far as it goes without a Windows
# Python: a wheel built on this machine around the cross-built NUVARI.dll
# carries the DLL inside the package and is tagged for 64-bit Windows.
# Usage: python_windows_wheel_check.sh PYTHON DLL SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
python=$1 dll=$2 source=$3 work=$4 version=$5

rm -rf "$work"
mkdir -p "$work"
cp -rL "$source/python" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
cd "$work/src"
NUVARI_SOURCE_DIR="$source" NUVARI_LIBRARY_FILE="$dll" "$python" setup.py -q bdist_wheel --plat-name win_amd64 \
  -d "$work/dist" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
wheel=("$work"/dist/nuvari-"$version"-py3-none-win_amd64.whl)
[[ -f ${wheel[0]} ]] || { ls "$work/dist"; exit 1; }
"$python" - "${wheel[0]}" "$dll" "$version" <<'PY'
import sys, zipfile
wheel, dll, version = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(wheel) as archive:
    names = archive.namelist()
    assert "nuvari/NUVARI.dll" in names, names
    assert archive.read("nuvari/NUVARI.dll") == open(dll, "rb").read()
    assert "nuvari/py.typed" in names
    assert f"nuvari-{version}.dist-info/LICENSE" in names, names
    assert "License: MIT\n" in archive.read(f"nuvari-{version}.dist-info/METADATA").decode()
    tags = archive.read(f"nuvari-{version}.dist-info/WHEEL").decode()
    built = archive.read("nuvari/_version.py").decode()
    assert f'__version__ = "{version}"' in built, built
    assert "Root-Is-Purelib: false" in tags and "Tag: py3-none-win_amd64" in tags, tags
print(f"{wheel}: NUVARI.dll inside, tagged py3-none-win_amd64")
PY
