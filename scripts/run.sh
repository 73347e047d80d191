#!/usr/bin/env bash
# Installs what is missing, builds the installer and starts it; arguments go to the installer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build="$top/build"
"$top/scripts/build-release.sh" "$build"
exec "$build/installer/brackmoor-installer" "$@"
