#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks.
#   scripts/setup.sh demo   what scripts/demo.sh needs: a compiler, CMake, CLI11
#   scripts/setup.sh        (or `test`) what scripts/test.sh needs: all of it
set -euo pipefail

# The library (with libusb-1.0 for real units, found through pkg-config), its
# examples and the tool (with HDF5 for its .h5 recordings).
demo_packages=(cmake g++ make libcli11-dev pkg-config libusb-1.0-0-dev libcpp-httplib-dev libjs-dygraphs
  libhdf5-dev)
# The suite: GoogleTest, benchmarks, valgrind, pkg-config, the Python package
# (built offline in a venv, NumPy optional but tested, type hints checked), the C# binding under
# Mono, the Windows face (MinGW-w64, Wine), the fuzzer (clang), the USB
# platform's emulated units (umockdev), what reads the tool's recordings
# and plots in its tests (pandas, h5py, headless Chromium), and the MQTT tests'
# broker, its clients, TLS, and the hosts they make in network namespaces and
# cut off from each other (iproute2, nftables).
test_packages=(libgtest-dev googletest libbenchmark-dev valgrind
  python3-pytest python3-mypy python3-setuptools python3-wheel python3-pip python3-venv python3-numpy
  mono-mcs mono-runtime mingw-w64 wine64 clang libclang-rt-14-dev umockdev libumockdev-dev
  python3-pandas chromium chromium-driver python3-selenium python3-h5py
  mosquitto mosquitto-clients libmosquitto-dev python3-paho-mqtt openssl iproute2 nftables)

case "${1:-test}" in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # On a shared machine another install may hold dpkg's lock for a while: wait for it.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# The 32-bit Windows face, for the test command only: Wine's 32-bit half comes
# from Debian's i386 architecture, and llvm and lld check the MSVC import
# libraries (llvm-nm, lld-link).
if [[ ${1:-test} == test ]]; then
  x86_packages=(wine32:i386 llvm lld)
  x86_missing=()
  for package in "${x86_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || x86_missing+=("$package")
  done
  if ((${#x86_missing[@]})); then
    echo "installing: ${x86_missing[*]}"
    x86_sudo=()
    [[ $(id -u) -eq 0 ]] || x86_sudo=(sudo)
    dpkg --print-foreign-architectures | grep -qx i386 || "${x86_sudo[@]}" dpkg --add-architecture i386
    "${x86_sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${x86_sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${x86_missing[@]}"
  fi
fi
