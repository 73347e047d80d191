#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs them, then builds and runs the shared library's tests under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)

asan="$top/build-asan"
cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=address \
      -DBRACKMOOR_TEST_SEAMS=ON >/dev/null
cmake --build "$asan" -j "$jobs"

tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=thread \
      -DBRACKMOOR_BUILD_INSTALLER=OFF >/dev/null
cmake --build "$tsan" -j "$jobs"

status=0
(cd "$tsan" && ctest --output-on-failure -j "$jobs") || status=1
(cd "$asan" && ctest --output-on-failure -j "$jobs") || status=1
exit $status
