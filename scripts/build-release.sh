#!/usr/bin/env bash
# Builds the installer as users get it (Release, no tests, no test seams) in BUILD_DIR; the options
# after BUILD_DIR go to the build tool. scripts/run.sh builds with it, scripts/test.sh tests its result.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_BUILD_TESTS=OFF \
      -DBRACKMOOR_TEST_SEAMS=OFF >/dev/null
cmake --build "$build" --target brackmoor-installer "$@"
