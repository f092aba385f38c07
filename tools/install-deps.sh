#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the tool
# need, when any is missing. Root installs them; anyone else is told the
# command to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev libfuzzer-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nlohmann-json3-dev bash-completion man-db
  libusb-1.0-0-dev libhidapi-dev libczmq-dev libzmq3-dev
  zlib1g-dev libcurl4-openssl-dev libudev-dev umockdev libumockdev-dev
  iproute2 util-linux openssl libssl-dev
  lpc21isp imx-usb-loader
)
# --armhf: also what the 32-bit ARM cross build and its emulated tests need.
cross=false
[ "${1:-}" = "--armhf" ] && cross=true
$cross && packages+=(crossbuild-essential-armhf qemu-user file)

# The armhf cross build fetches its libraries as armhf packages.
foreign_armhf=true
$cross && ! dpkg --print-foreign-architectures | grep -qx armhf && foreign_armhf=false

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && $foreign_armhf && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing here: ${missing[*]:-nothing}; armhf packages enabled: $foreign_armhf. As root, run:" >&2
  echo "  sudo dpkg --add-architecture armhf && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
$foreign_armhf || dpkg --add-architecture armhf
apt-get update
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
