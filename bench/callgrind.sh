#!/usr/bin/env bash
# Instructions per call of the library's own code, counted by callgrind: the
# inclusive cost of the exported function minus that of the simulated platform's
# platform calls below it. Repeatable where timings are not.
# With a second build (one with the USB platform), also the instructions per
# exchange on a unit emulated with umockdev: a Nuvari_Counter_Read (a 2-byte
# write, a 4-byte read) split into the library's own code, the USB platform's
# own and libusb's below it (which includes umockdev's forwarding of each
# usbdevfs request to the emulator's thread, where a real system has the kernel).
# Usage: bench/callgrind.sh BUILD_DIR [USB_BUILD_DIR]   (prints Markdown tables)
set -euo pipefail
build=${1:?usage: bench/callgrind.sh BUILD_DIR [USB_BUILD_DIR]}
usb_build=${2:-}
driver=$build/bench/nuvari_callgrind_calls
calls=1000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

platform_calls="WinUsb_WritePipe WinUsb_ReadPipe WinUsb_Initialize WinUsb_SetPipePolicy WinUsb_Free
  SetupDiGetClassDevsW SetupDiEnumDeviceInterfaces SetupDiGetDeviceInterfaceDetailW
  SetupDiDestroyDeviceInfoList CreateFileW CloseHandle LocalAlloc LocalFree GetLastError"

# Inclusive instructions of the named functions of one shared object, added up.
# The object is named without its version: libnuvari.so is libnuvari.so.1.0.0 on disk.
inclusive() {
  local profile=$1 object=${2//./\\.}
  shift 2
  callgrind_annotate --inclusive=yes --threshold=100 "$profile" |
    awk -v object="/$object(\\.[0-9]+)*\\]" -v names="$*" '
      BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
      $0 ~ object {
        for (name in wanted) if (index($0, ":" name " [")) { gsub(",", "", $1); sum += $1 }
      }
      END { print sum + 0 }'
}

# Instructions executed in one shared object itself (not in what it calls).
exclusive() {
  local profile=$1 object=${2//./\\.}
  callgrind_annotate --threshold=100 "$profile" |
    awk -v object="/$object(\\.[0-9]+)*\\]" '$0 ~ object { gsub(",", "", $1); sum += $1 }
      END { print sum + 0 }'
}

row() {
  local label=$1 mode=$2 function=$3 profile=$work/$2.out
  # Bound symbols up front, so that no lazy binding lands in the first calls.
  LD_BIND_NOW=1 valgrind --tool=callgrind --callgrind-out-file="$profile" \
    --toggle-collect="$function" "$driver" "$mode" "$calls" >/dev/null 2>"$work/$mode.log" || {
    cat "$work/$mode.log" >&2
    exit 1
  }
  local total platform
  total=$(inclusive "$profile" libnuvari.so "$function")
  # shellcheck disable=SC2086 # the list splits into names on purpose
  platform=$(inclusive "$profile" libnuvari_simulated.so $platform_calls)
  if ((total == 0 || platform == 0)); then
    echo "callgrind.sh: no cost found for $function or the platform calls below it" >&2
    exit 1
  fi
  echo "| $label | $((total / calls)) | $((platform / calls)) | $(((total - platform) / calls)) |"
}

echo "Instructions per call (callgrind, mean of $calls calls):"
echo
echo "| Call | Whole call | Simulated platform's calls below it | Library's own |"
echo "|---|---:|---:|---:|"
row "Counter_Read" counter Nuvari_Counter_Read
row "Counter_Read, shared units" shared Nuvari_Counter_Read
row "Fifo_Read 512" fifo Nuvari_Fifo_Read
row "Device_Open, 4 units" open Nuvari_Device_Open

# The acquisition library: every instruction of the process over a few
# seconds of twelve channels at cycle 1, per entry recorded, beside the bare
# loop of FIFO reads on the same channels; the difference is the engine's own.
acquire_bench=$build/bench/nuvari_acquire_bench
if [[ -x $acquire_bench ]]; then
  acquire_seconds=5
  per_entry() {
    local side=$1 profile=$work/acquire-$1.out entries total
    entries=$(valgrind --tool=callgrind --callgrind-out-file="$profile" "$acquire_bench" \
      callgrind "$side" "$acquire_seconds" 2>"$work/acquire-$side.log" | sed -n 's/^entries //p') || {
      cat "$work/acquire-$side.log" >&2
      exit 1
    }
    total=$(callgrind_annotate "$profile" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    echo "$((total / entries)) $entries"
  }
  read -r engine engine_entries < <(per_entry engine)
  read -r bare bare_entries < <(per_entry bare)
  echo
  echo "Instructions per entry (callgrind, whole process with the simulated units, 12 channels at cycle 1 for ${acquire_seconds} s):"
  echo
  echo "| Side | Entries | Instructions per entry |"
  echo "|---|---:|---:|"
  echo "| Acquisition engine, through the C API | $engine_entries | $engine |"
  echo "| Bare loop of Nuvari_Fifo_Read | $bare_entries | $bare |"
  echo "| The engine's own | | $((engine - bare)) |"
fi

[[ -n $usb_build ]] || exit 0
profile=$work/usb.out
LD_BIND_NOW=1 umockdev-wrapper valgrind --tool=callgrind --callgrind-out-file="$profile" \
  --toggle-collect=Nuvari_Counter_Read "$usb_build/bench/nuvari_usb_callgrind_calls" counter \
  "$calls" >/dev/null 2>"$work/usb.log" || {
  cat "$work/usb.log" >&2
  exit 1
}
whole=$(inclusive "$profile" libnuvari.so Nuvari_Counter_Read)
# The split by each object's own instructions: an inclusive sum of the pipe
# calls counts libusb's event handling twice (the write's and the read's
# completions are both handled inside either call).
library=$(exclusive "$profile" libnuvari.so)
usb_platform=$(($(exclusive "$profile" libnuvari_usb.so) + $(exclusive "$profile" libnuvari_choice.so)))
below=$((whole - library - usb_platform))
if ((whole == 0 || library == 0 || usb_platform == 0 || below <= 0)); then
  echo "callgrind.sh: no cost found for Nuvari_Counter_Read or the USB calls below it" >&2
  exit 1
fi
echo
echo "Instructions per exchange on the USB platform (callgrind, one emulated unit, mean of $calls Counter_Read calls):"
echo
echo "| Call | Whole call | Library's own | USB platform's own | libusb, the emulated kernel side and libc below |"
echo "|---|---:|---:|---:|---:|"
echo "| Counter_Read | $((whole / calls)) | $((library / calls)) | $((usb_platform / calls)) | $((below / calls)) |"
