#!/bin/sh
# `cmake --install BUILD --prefix DIR` by a user who may write only DIR: it
# succeeds, and everything lands under DIR (the udev rule in
# DIR/lib/udev/rules.d). Run as root, the install runs as nobody, still able
# to read the build (CAP_DAC_READ_SEARCH) but to write only where nobody may.
# Usage: install_unprivileged.sh BUILD_DIR WORK_DIR WITH_UDEV(0|1)
set -eu
build=$1 work=$2 udev=$3
rm -rf "$work"
mkdir -p "$work/prefix"
prefix=$(cd "$work/prefix" && pwd)
manifest=$build/install_manifest.txt
as_user=""
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$prefix"
  # cmake --install writes its list of files into the build folder, which in
  # a user's own build is theirs.
  touch "$manifest"
  chown nobody "$manifest"
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=+dac_read_search
    --ambient-caps=+dac_read_search"
fi
if ! $as_user cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "the install into $prefix failed" >&2
  exit 1
fi
if grep -v "^$prefix/" "$manifest"; then
  echo "installed outside the prefix $prefix (above)" >&2
  exit 1
fi
if [ "$udev" = 1 ] && [ ! -f "$prefix/lib/udev/rules.d/70-nuvari.rules" ]; then
  echo "no udev rule in $prefix/lib/udev/rules.d" >&2
  exit 1
fi
echo "installed under $prefix"
