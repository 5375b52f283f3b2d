#!/usr/bin/env bash
# Soak of qivmain (not part of CI, which runs two cycles of it): N plug/unplug cycles of a
# simulated phone at random moments through the phone control (default 200). Every plug
# must end in a link or in one reported failure; afterwards qivmain's threads and open
# files must be back where they were after its first link, and a phone must still link.
# Arguments after N go to the walk (--seed S repeats a run).
set -euo pipefail
cd "$(dirname "$0")/.."
cycles="${1:-200}"
shift || true
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target kslink-qivmain-walk qivmain hu_bitmaps
export KSLINK_WINDOW=headless
exec build/release/tools/kslink-qivmain-walk --soak "$cycles" "$@"
