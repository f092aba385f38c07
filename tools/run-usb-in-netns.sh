#!/usr/bin/env bash
# run-usb-in-netns.sh COMMAND [ARGS...]: runs the command under umockdev
# (emulated USB devices) inside a fresh network namespace, for tests that
# run the real updater, whose searches may also go to the network.
set -euo pipefail
exec "$(dirname "$0")/run-in-netns.sh" umockdev-wrapper "$@"
