#!/usr/bin/env bash
# Installs what a fresh machine lacks for building and testing (Debian packages).
set -euo pipefail

packages=(cmake g++ make libgtest-dev googletest libbenchmark-dev valgrind libcli11-dev
  pkg-config python3-pytest python3-setuptools python3-wheel python3-pip mingw-w64 wine64
  clang libclang-rt-14-dev libusb-1.0-0-dev umockdev libumockdev-dev)

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
