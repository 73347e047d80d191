#!/usr/bin/env bash
# Builds the installer as users get it (Release, no tests, no test seams) in BUILD_DIR:
#   scripts/build-release.sh BUILD_DIR [-DNAME=VALUE...] [build tool options...]
# The -D options after BUILD_DIR go to the configure step (scripts/test.sh turns compiler warnings
# into errors there), the rest to the build tool. scripts/run.sh builds with it, scripts/test.sh
# tests its result.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
settings=()
while [ $# -gt 0 ] && [[ $1 == -D* ]]; do
    settings+=("$1")
    shift
done
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_BUILD_TESTS=OFF \
      -DBRACKMOOR_TEST_SEAMS=OFF "${settings[@]}" >/dev/null
cmake --build "$build" --target brackmoor-installer "$@"
