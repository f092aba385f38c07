#!/usr/bin/env bash
# armhf-sysroot.sh DIR: a Debian armhf tree in DIR with the libraries the
# project links, for the cross build (its --sysroot) and qemu-arm (-L). The
# packages are fetched with apt-get download and unpacked, not installed:
# several -dev packages cannot be installed beside their amd64 twins. Kept
# when the package list has not changed since it was made.
set -euo pipefail
root=$(realpath -m "$1")

packages=(
  libc6-dev libstdc++-12-dev libgcc-12-dev
  libusb-1.0-0-dev libhidapi-dev libczmq-dev libzmq3-dev zlib1g-dev
  libcurl4-openssl-dev libudev-dev libssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libumockdev-dev
)
stamp="$root/.packages"
wanted="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then exit 0; fi

dpkg --print-foreign-architectures | grep -qx armhf || {
  echo "armhf is not a foreign architecture here: run tools/install-deps.sh as root" >&2
  exit 1
}
armhf=("${packages[@]/%/:armhf}")
# Every armhf package they need, and the architecture-independent headers.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "${armhf[@]}" | grep -E '^[a-z0-9].*:armhf$' | sort -u)
downloads=$(mktemp -d)
trap 'rm -rf "$downloads"' EXIT
(cd "$downloads" && apt-get download -q $closure googletest nlohmann-json3-dev >/dev/null 2>&1) || {
  echo "could not download the armhf packages (apt-get update?)" >&2
  exit 1
}
rm -rf "$root"
mkdir -p "$root"
for deb in "$downloads"/*.deb; do dpkg-deb -x "$deb" "$root"; done
# Links that point at /lib/... mean the tree's own files, not the host's.
find "$root" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
done
echo "$wanted" >"$stamp"
