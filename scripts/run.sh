#!/usr/bin/env bash
# Installs what is missing, builds, and runs the head unit's process qivmain with a
# simulated phone: the walk plugs the phone, waits for the link and the drawn picture,
# unplugs it, plugs it again and ends qivmain with SIGTERM, printing each step with its
# time. Arguments go to the walk (--help lists them). With KSLINK_USB_BACKEND=libusb it
# runs qivmain itself on the real USB bus instead (arguments go to qivmain), until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "${KSLINK_USB_BACKEND:-virtual}" = "virtual" ]; then
  cmake --build build/release -j"$(nproc)" --target kslink-qivmain-walk kslink-assistant-client qivmain hu_bitmaps prepare_standins
  echo "run.sh: qivmain with a simulated phone on the virtual bus (KSLINK_USB_BACKEND=libusb for a real phone)"
  exec build/release/tools/kslink-qivmain-walk "$@"
fi
cmake --build build/release -j"$(nproc)" --target qivmain hu_bitmaps
echo "run.sh: qivmain on the real USB bus ($KSLINK_USB_BACKEND); Ctrl-C ends it"
exec build/release/host/qivmain --root "${KSLINK_ROOT:-build/release/root}" "$@"
