#!/bin/sh
# A user who may write only their own folder builds NUVARI and runs
# `cmake --install BUILD --prefix DIR`: it succeeds, and everything lands
# under DIR (the udev rule in DIR/lib/udev/rules.d). Run as root, the build
# and the install run as nobody, from a copy of the tree in a folder of
# nobody's own (the tree itself may sit where nobody cannot read, as /root).
# Usage: install_unprivileged.sh SOURCE_DIR WORK_DIR USB(ON|OFF)
set -eu
source=$1 log_dir=$2 usb=$3
rm -rf "$log_dir"
mkdir -p "$log_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./python/build \
  --exclude='__pycache__' -cf - . | tar -C "$work/src" -xf -
as_user=""
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work"
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi
run() {
  if ! $as_user "$@" >>"$log_dir/install.log" 2>&1; then
    cat "$log_dir/install.log" >&2
    echo "failed: $*" >&2
    exit 1
  fi
}
run cmake -S "$work/src" -B "$work/build" -DNUVARI_BUILD_TESTS=OFF -DNUVARI_BUILD_BENCH=OFF \
  -DNUVARI_USB="$usb"
run cmake --build "$work/build" --parallel 4
run cmake --install "$work/build" --prefix "$work/prefix"
if grep -v "^$work/prefix/" "$work/build/install_manifest.txt"; then
  echo "installed outside the prefix $work/prefix (above)" >&2
  exit 1
fi
if [ "$usb" = ON ] && [ ! -f "$work/prefix/lib/udev/rules.d/70-nuvari.rules" ]; then
  echo "no udev rule in $work/prefix/lib/udev/rules.d" >&2
  exit 1
fi
echo "built and installed under $work/prefix as $(${as_user:-env} id -un)"
