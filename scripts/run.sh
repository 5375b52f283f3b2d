#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo program. It runs the simulated phone
# on the virtual USB bus unless KSLINK_USB_BACKEND is set: with KSLINK_USB_BACKEND=libusb
# it looks for a real phone instead (see the README). Arguments go to the program
# (--help lists them and its exit codes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target kslink_demo
if [ -z "${KSLINK_USB_BACKEND:-}" ]; then
  export KSLINK_USB_BACKEND=virtual
  echo "run.sh: simulated phone on the virtual bus (KSLINK_USB_BACKEND=libusb for a real phone)"
fi
exec build/release/tools/kslink_demo "$@"
