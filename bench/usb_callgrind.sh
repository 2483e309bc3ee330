#!/usr/bin/env bash
# Instructions per exchange of the USB platform, counted by callgrind on one
# unit emulated in a umockdev testbed: a Nuvari_Counter_Read (one exchange:
# a 2-byte write, a 4-byte read) split into the library's own code, the USB
# platform's own and libusb's below it. What the emulated kernel side costs
# (umockdev's socket to the emulator's thread) is in libusb's share.
# Usage: bench/usb_callgrind.sh BUILD_DIR   (prints a Markdown table)
set -euo pipefail
build=${1:?usage: bench/usb_callgrind.sh BUILD_DIR}
driver=$build/bench/nuvari_usb_callgrind_calls
calls=1000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
profile=$work/usb.out

# The sum of the inclusive instructions of the named functions of one object.
inclusive() {
  local object=$1
  shift
  callgrind_annotate --inclusive=yes --threshold=100 "$profile" |
    awk -v object="/$object]" -v names="$*" '
      BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
      index($0, object) {
        for (name in wanted) if (index($0, ":" name " [")) { gsub(",", "", $1); sum += $1 }
      }
      END { print sum + 0 }'
}

LD_BIND_NOW=1 umockdev-wrapper valgrind --tool=callgrind --callgrind-out-file="$profile" \
  --toggle-collect=Nuvari_Counter_Read "$driver" counter "$calls" >/dev/null 2>"$work/log" || {
  cat "$work/log" >&2
  exit 1
}
whole=$(inclusive libnuvari.so Nuvari_Counter_Read)
platform=$(inclusive libnuvari_usb.so WinUsb_WritePipe WinUsb_ReadPipe)
usb=$(inclusive libusb-1.0.so.0.3.0 libusb_bulk_transfer)
if ((whole == 0 || platform == 0 || usb == 0)); then
  echo "usb_callgrind.sh: no cost found for Nuvari_Counter_Read or the calls below it" >&2
  exit 1
fi
echo "Instructions per exchange on the USB platform (callgrind, emulated unit, mean of $calls Counter_Read calls):"
echo
echo "| Call | Whole call | Library's own | USB platform's own | libusb and the emulated kernel |"
echo "|---|---:|---:|---:|---:|"
echo "| Counter_Read | $((whole / calls)) | $(((whole - platform) / calls)) | $(((platform - usb) / calls)) | $((usb / calls)) |"
