#!/usr/bin/env bash
# Installs what is missing, builds the installer and starts it; arguments go to the installer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build="$top/build"
# A new compiler's new warning must not keep a user from building.
"$top/scripts/build-release.sh" "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
exec "$build/installer/brackmoor-installer" "$@"
