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

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing. Install them as root, then run this again:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
