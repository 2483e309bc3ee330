#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own, with the
# forwarding setupapi.dll and winusb.dll beside the program loaded instead of
# Wine's. Used by CTest as CMAKE_CROSSCOMPILING_EMULATOR.
#
#   wine.sh [--arch win64|win32] [--prefix DIR] program.exe [args...]
#   wine.sh [--arch ...] [--prefix DIR]          (only make the prefix, e.g. as a build step)
#   wine.sh [--arch ...] [--prefix DIR] --stop   (end the prefix's Wine session now)
#
# --arch win64 (the default) runs 64-bit programs with wine64 in a 64-bit
# prefix; --arch win32 runs 32-bit programs with Debian's wine32 in a 32-bit
# prefix (a prefix keeps the architecture it was made with).
# The prefix is DIR, else $WINEPREFIX. It is made once (wineboot --init) and
# reused; concurrent callers wait on a lock so that only one makes it.
# NUVARI_WINE_LINGER: seconds the Wine session outlives the last program (30).
# Needs no display and no stdin. Exit status is the program's.
set -eu

arch=win64
if [ "${1:-}" = "--arch" ]; then
  [ $# -ge 2 ] || { echo "wine.sh: --arch needs win64 or win32" >&2; exit 2; }
  arch=$2
  shift 2
fi
if [ "${1:-}" = "--prefix" ]; then
  [ $# -ge 2 ] || { echo "wine.sh: --prefix needs a directory" >&2; exit 2; }
  WINEPREFIX=$2
  shift 2
fi
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine.sh: set WINEPREFIX or pass --prefix DIR" >&2
  exit 2
fi

# Debian puts wine64 and the 32-bit wine outside PATH.
case $arch in
  win64) candidates="wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine"
         missing="wine64 not found (install wine64)" ;;
  win32) candidates="/usr/lib/wine/wine /usr/lib/i386-linux-gnu/wine/wine"
         missing="32-bit wine not found (Debian: dpkg --add-architecture i386, then install wine32:i386)" ;;
  *) echo "wine.sh: --arch is win64 or win32, not $arch" >&2; exit 2 ;;
esac
wine=${NUVARI_WINE:-}
if [ -z "$wine" ]; then
  for candidate in $candidates; do
    if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
  done
fi
[ -n "$wine" ] || { echo "wine.sh: $missing" >&2; exit 2; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

case $WINEPREFIX in /*) ;; *) WINEPREFIX=$(pwd)/$WINEPREFIX ;; esac
export WINEPREFIX

if [ "${1:-}" = "--stop" ]; then
  if [ -n "$wineserver" ] && [ -f "$WINEPREFIX/.prefix-ready" ]; then
    "$wineserver" -k 2>/dev/null || true
  fi
  exit 0
fi
mkdir -p "$(dirname "$WINEPREFIX")"

# No window may ever open: there is no display in CI.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG="${NUVARI_WINEDEBUG:--all}"

ready=$WINEPREFIX/.prefix-ready
linger=${NUVARI_WINE_LINGER:-30}

# One caller at a time makes the prefix and starts the session.
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$ready" ]; then
  making=$WINEPREFIX.making
  # Never take over a directory this script did not start to make.
  if [ -e "$WINEPREFIX" ] && [ ! -f "$making" ]; then
    echo "wine.sh: $WINEPREFIX exists but was not made here; remove it or use another" >&2
    exit 2
  fi
  # A half-made prefix from an interrupted run is worse than none.
  rm -rf "$WINEPREFIX"
  : >"$making"
  # Without the overrides: wineboot and the services it starts need Wine's
  # own setupapi, and there is no forwarder beside them anyway.
  log=$WINEPREFIX.log
  if ! env -u WINEDLLOVERRIDES WINEARCH="$arch" "$wine" wineboot --init 9>&- </dev/null >"$log" 2>&1; then
    echo "wine.sh: wineboot --init failed, see $log" >&2
    exit 2
  fi
  # Let the server write the registry out before the prefix counts as made.
  [ -z "$wineserver" ] || "$wineserver" -w 9>&-
  touch "$ready"
  rm -f "$making"
fi
# Start the server and the session's services ourselves, silent and without
# the overrides. Otherwise the program's first run starts them: they inherit
# its stdout and stderr and hold CTest's pipes open for ~1.6 s after it ends,
# and they would try to load the forwarders. The server lingers $linger
# seconds after the last program, so a test run reuses one session.
if [ -n "$wineserver" ] && "$wineserver" -p"$linger" 9>&- </dev/null >/dev/null 2>&1; then
  env -u WINEDLLOVERRIDES "$wine" cmd.exe /c exit 0 9>&- </dev/null >/dev/null 2>&1 || true
fi
exec 9>&-
[ $# -ge 1 ] || exit 0

export WINEDLLOVERRIDES="setupapi,winusb=n"
exec "$wine" "$@" </dev/null
