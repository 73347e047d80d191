#!/usr/bin/env bash
# Installs what is missing, builds the installer and starts it; arguments go to the installer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_BUILD_TESTS=OFF \
      -DBRACKMOOR_TEST_SEAMS=OFF >/dev/null
cmake --build "$build" --target brackmoor-installer
exec "$build/installer/brackmoor-installer" "$@"
