#!/usr/bin/env bash
# Installs what is missing, builds the tool and shows its main job on this
# machine alone: inside a private network namespace, our update server and
# simulated modules (one on its own, one behind a router module) stand in
# for the real ones, and the real updater discovers, lists, fetches and
# updates.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
echo "Building the tool and the simulators the demo uses (a few minutes the first time):"
cmake -S . -B build/release -G Ninja -DHELMSPIRE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" \
  --target updater helmspire-update-server helmspire-sim helmspire-lpc-rom bird-maker
exec tools/run-in-netns.sh tools/demo-in-netns.sh "$PWD/build/release"
