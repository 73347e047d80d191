#!/usr/bin/env bash
# The project added to another one with add_subdirectory. With nothing asked, only the library is
# configured: no installer, no tests, no benchmarks, and the outer project's build type and warning
# flags hold; the outer program links the library by its alias, and a program that links the
# library's glog builds there and runs (building the whole library as well would add a minute and
# check nothing more of the set-up). Tests asked for are configured to run from this project's tree.
# Arguments: SOURCE_DIR CMAKE NINJA [COMPILER_LAUNCHER]
set -u
source_dir=$1 cmake=$2 ninja=$3 launcher=${4:-}
ctest=$(dirname "$cmake")/ctest
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-subproject.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0 checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$scratch/outer"
cat >"$scratch/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(Outer LANGUAGES C CXX)
add_subdirectory("$source_dir" brackmoor)
add_executable(outer main.cpp)
target_link_libraries(outer PRIVATE Brackmoor::Utils)
add_executable(outer_glog glog_main.cpp)
target_link_libraries(outer_glog PRIVATE Brackmoor::glog_static)
CMAKE
cat >"$scratch/outer/main.cpp" <<'CPP'
#include "common.h"

#include <glog/logging.h>

int main()
{
    initLogging(false, "outer");
    LOG(INFO) << "logged from the outer project";
    return 0;
}
CPP
cat >"$scratch/outer/glog_main.cpp" <<'CPP'
#include <glog/logging.h>

int main(int, char** argv)
{
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    FLAGS_log_prefix = false;
    LOG(INFO) << "logged from the outer project";
    return 0;
}
CPP

# configure BUILD OPTIONS...: configures the outer project; false (and a failure) when it does not.
configure() {
    local build=$1
    shift
    local options=(-S "$scratch/outer" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" "$@")
    if [ -n "$launcher" ]; then
        options+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
    fi
    checks=$((checks + 1))
    "$cmake" "${options[@]}" >"$build.log" 2>&1 && return 0
    fail "$(basename "$build"): the outer project did not configure: $(grep -A3 'CMake Error' "$build.log")"
    return 1
}

# compile_command BUILD SOURCE: the compiler command line of SOURCE (a path below the outer project).
compile_command() {
    "$ninja" -C "$1" -t compdb 2>/dev/null | grep -F "\"command\": " | grep -F "$2" | head -n1
}

# Nothing asked for: the library alone, built the outer project's way.
build="$scratch/defaults"
if configure "$build"; then
    for part in installer gui payload tests fuzz bench; do
        checks=$((checks + 1))
        [ ! -e "$build/brackmoor/$part" ] || fail "defaults: the $part folder is configured although nothing asked for it"
    done
    library_line=$(compile_command "$build" "$source_dir/libs/Utils/common.cpp")
    outer_line=$(compile_command "$build" "$scratch/outer/main.cpp")
    checks=$((checks + 1))
    if [ -z "$library_line" ] || [ -z "$outer_line" ]; then
        fail "defaults: no compile command for the library's common.cpp or the outer main.cpp"
    else
        for flag in -O2 -DNDEBUG; do
            checks=$((checks + 1))
            grep -qe " $flag " <<<"$library_line" &&
                fail "defaults: the library is built with $flag although the outer project sets no build type: $library_line"
        done
        checks=$((checks + 1))
        grep -qe " -Wall " <<<"$library_line" || fail "defaults: the library is built without its warnings: $library_line"
        checks=$((checks + 1))
        grep -qe " -Wall " <<<"$outer_line" &&
            fail "defaults: the library's warning flags reach the outer project's program: $outer_line"
    fi
fi

# The glog program of a Debug build runs.
build="$scratch/debug"
if configure "$build" -DCMAKE_BUILD_TYPE=Debug; then
    checks=$((checks + 1))
    if ! "$cmake" --build "$build" --target outer_glog >"$build/build.log" 2>&1; then
        fail "debug: the outer program did not build: $(grep -B2 -A6 -m3 'error' "$build/build.log")"
    else
        checks=$((checks + 1))
        output=$("$build/outer_glog" 2>&1)
        grep -qx "logged from the outer project" <<<"$output" ||
            fail "debug: the outer program's log line is missing; it printed: $output"
    fi
fi

# The library's tests asked for: they run through this project's runner with this project's paths.
build="$scratch/tests"
if configure "$build" -DBRACKMOOR_BUILD_TESTS=ON; then
    checks=$((checks + 1))
    if ! listing=$("$ctest" --test-dir "$build/brackmoor" --show-only=json-v1 2>&1); then
        fail "tests: ctest cannot list the library's tests: $listing"
    else
        count=$(grep -c '^      "name" : ' <<<"$listing")
        checks=$((checks + 1))
        [ "$count" -gt 0 ] || fail "tests: no test is configured although BRACKMOOR_BUILD_TESTS=ON"
        for expected in "\"$source_dir/tests/run-isolated.sh\"" "\"BRACKMOOR_SOURCE_DIR=$source_dir\"" \
            "\"BRACKMOOR_BINARY_DIR=$build/brackmoor\""; do
            checks=$((checks + 1))
            matching=$(grep -cF "$expected" <<<"$listing")
            [ "$matching" -ge "$count" ] ||
                fail "tests: $matching of $count tests name $expected; the first test's command and environment:" \
                    "$(grep -m1 -A3 '^      "command" :' <<<"$listing") $(grep -m1 -A4 '"ENVIRONMENT"' <<<"$listing")"
        done
    fi
fi

echo "subproject build: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
