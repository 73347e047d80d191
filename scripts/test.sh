#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and UndefinedBehaviorSanitizer,
# the shared library's tests with ThreadSanitizer, and the installer as users get it
# (scripts/build-release.sh), all three with compiler warnings as errors, then runs the tests of
# both sanitizer builds and the start-up end-to-end test on the users' executable. Exits non-zero
# when any part fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
logs=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-ci.XXXXXX")
release_pid=""
# The users' build runs in a process group of its own, so that leaving early ends all of it.
cleanup() {
    if [ -n "$release_pid" ]; then
        kill -- "-$release_pid" 2>/dev/null || true
        wait "$release_pid" 2>/dev/null || true
    fi
    rm -rf "$logs"
}
trap cleanup EXIT

# The build is clean: CI keeps it so, while a user's build never fails on a new compiler's warning.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

status=0
failed() {
    echo "FAILED: $*"
    status=1
}

# The users' build has a directory of its own and goes on beside the sanitizer builds: most of its
# work is compiling what they compile with other flags, so the cores stay busy through their
# serial steps (configure, link, the resource compiler).
release="$top/build-release"
setsid --wait "$top/scripts/build-release.sh" "$release" "$werror" -j "$jobs" >"$logs/release.log" 2>&1 &
release_pid=$!

# test_build DIR OPTIONS...: configures and builds one of the sanitizer builds.
test_build() {
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$werror" "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs"
}

asan="$top/build-asan"
asan_built=no
if test_build "$asan" -DBRACKMOOR_SANITIZE=address -DBRACKMOOR_TEST_SEAMS=ON; then
    asan_built=yes
else
    failed "the AddressSanitizer build"
fi

tsan="$top/build-tsan"
tsan_built=no
if test_build "$tsan" -DBRACKMOOR_SANITIZE=thread -DBRACKMOOR_BUILD_INSTALLER=OFF; then
    tsan_built=yes
else
    failed "the ThreadSanitizer build"
fi

release_built=yes
wait "$release_pid" || release_built=no
release_pid=""
if [ "$release_built" = yes ]; then
    echo "== the users' build: start-up end-to-end test"
    "$top/tests/run-isolated.sh" "$top/tests/e2e/startup_test.sh" "$release/installer/brackmoor-installer" ||
        failed "the start-up test of the users' build"
else
    tail -n 40 "$logs/release.log"
    failed "the users' build"
fi

if [ "$tsan_built" = yes ]; then
    (cd "$tsan" && ctest --output-on-failure -j "$jobs") || failed "the ThreadSanitizer tests"
fi
if [ "$asan_built" = yes ]; then
    (cd "$asan" && ctest --output-on-failure -j "$jobs") || failed "the AddressSanitizer tests"
fi
# Any part that failed fails the run.
[ "$status" -eq 0 ]
