#!/usr/bin/env bash
# Installs what is missing, builds the tool and shows its main job on this
# machine alone: inside a private network namespace, our update server and
# simulated modules (one on its own, one behind a router module) stand in
# for the real ones, and the real updater discovers, lists, fetches and
# updates.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
exec tools/run-in-netns.sh tools/demo-in-netns.sh "$PWD/build/release"
