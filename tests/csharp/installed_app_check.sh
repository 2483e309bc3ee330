#!/bin/sh
# The C# binding as a user takes it: the build installed to a prefix, a
# program compiled with mcs against the installed Nuvari.cs and run by mono,
# with no configuration file. It must find libnuvari.so beside it, and through
# LD_LIBRARY_PATH from a folder of its own; with neither, say where it looked.
# Usage: installed_app_check.sh MCS MONO BUILD_DIR APP_SOURCE WORK_DIR
set -eu
mcs=$1 mono=$2 build=$3 app=$4 work=$5
rm -rf "$work"
mkdir -p "$work/app"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(cd "$work/prefix" && ls -d "$PWD"/lib*/ | head -n 1)
lib=${lib%/}
binding=$work/prefix/share/nuvari/csharp/Nuvari.cs
unset NUVARI_LIBRARY LD_LIBRARY_PATH

expect() {
  what=$1 pattern=$2
  shift 2
  if ! out=$("$@" 2>&1) || ! printf '%s\n' "$out" | grep -q "$pattern"; then
    printf '%s: %s\n%s\n' "$what" "$*" "$out" >&2
    exit 1
  fi
  printf '%s: %s\n' "$what" "$(printf '%s\n' "$out" | grep -m 1 "$pattern")"
}

"$mcs" -nologo -out:"$lib/app.exe" "$app" "$binding"
expect "beside the library" "^unit 0: [0-9]* [0-9]*$" "$mono" "$lib/app.exe"
"$mcs" -nologo -out:"$work/app/app.exe" "$app" "$binding"
cd "$work"
expect "through LD_LIBRARY_PATH" "^unit 0: [0-9]* [0-9]*$" env LD_LIBRARY_PATH="$lib" "$mono" app/app.exe
if "$mono" app/app.exe >"$work/nowhere.log" 2>&1; then
  echo "found a library with none beside it or on the search path" >&2
  exit 1
fi
expect "not found" "DllNotFoundException: cannot load the NUVARI library; looked at:" cat "$work/nowhere.log"
expect "not found, the remedy" "LD_LIBRARY_PATH, .*or set NUVARI_LIBRARY" cat "$work/nowhere.log"
