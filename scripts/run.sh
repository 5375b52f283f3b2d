#!/usr/bin/env bash
# Installs what is missing, builds, and runs the head unit's link with the simulated phone
# on the virtual USB bus (KSLINK_USB_BACKEND=libusb with a real phone plugged in).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target kslink_demo
export KSLINK_USB_BACKEND="${KSLINK_USB_BACKEND:-virtual}"
exec build/release/tools/kslink_demo "$@"
