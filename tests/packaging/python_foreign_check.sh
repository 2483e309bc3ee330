#!/usr/bin/env bash
# The README's pip route through a python3 that is not Debian's (pyenv's,
# conda's), offline: a venv of it lacks wheel (or setuptools), and the build
# must stop with one message that says what to run; the offline commands it
# prints must then install a package that works in that venv. Without such a
# Python, a venv of Debian's own without its site packages lacks wheel alike.
# Usage: python_foreign_check.sh DEBIAN_PYTHON SOURCE_DIR WORK_DIR VERSION [FOREIGN_PYTHON]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debian_python=$1 source=$2 work=$3 version=$4 foreign=${5:-}

rm -rf "$work"
mkdir -p "$work/clone"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./python/build \
  --exclude='./python/*.egg-info' --exclude='__pycache__' -cf - . | tar -C "$work/clone" -xf -
if [[ -n $foreign ]]; then
  "$foreign" -m venv --system-site-packages "$work/venv"
else
  "$debian_python" -m venv "$work/venv"
fi
python=$work/venv/bin/python
echo "python: $("$python" -c 'import sys; print(sys.base_prefix, sys.version.split()[0])')"

cd "$work/clone"
if "$python" -m pip install --no-build-isolation --no-index ./python >"$work/pip.log" 2>&1; then
  echo "the package built without setuptools and wheel: this check needs a Python that lacks them" >&2
  exit 1
fi
if ! grep -q "nuvari: building needs the .* which this Python ($python) lacks" "$work/pip.log"; then
  cat "$work/pip.log"
  echo "pip stopped without the message that says what to run" >&2
  exit 1
fi
# The offline commands, run as printed.
commands=$(sed -n '/or offline, build the wheel/,/pip install --no-index/p' "$work/pip.log" |
  grep -E '^ +/' | sed 's/^ *//')
if [[ $(wc -l <<<"$commands") -ne 2 ]]; then
  cat "$work/pip.log"
  echo "the message gives no offline commands" >&2
  exit 1
fi
while read -r command; do
  echo "running: $command"
  env -u NUVARI_LIBRARY -u NUVARI_ACQUIRE_LIBRARY $command >>"$work/commands.log" 2>&1 || { cat "$work/commands.log"; exit 1; }
done <<<"$commands"

cd "$work"
env -u NUVARI_LIBRARY -u NUVARI_ACQUIRE_LIBRARY -u PYTHONPATH "$python" "$here/venv_package_check.py" "$work/venv" "$version"
