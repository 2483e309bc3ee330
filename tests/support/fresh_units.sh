#!/bin/sh
# Runs a command on fresh shared simulated units of its own: XDG_RUNTIME_DIR
# names an emptied folder, so the user's own units and other tests' are
# never touched. Usage: fresh_units.sh FOLDER COMMAND [ARGS...]
set -e
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir"
chmod 700 "$dir"
# XDG_RUNTIME_DIR must be absolute: a relative one is ignored.
XDG_RUNTIME_DIR=$(cd "$dir" && pwd)
export XDG_RUNTIME_DIR
exec "$@"
