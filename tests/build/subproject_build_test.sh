#!/usr/bin/env bash
# The project added to another one with add_subdirectory, library only: the outer project, whose
# program links the library, configures; a program that links the library's glog builds there and
# runs (building the whole library as well would add a minute and check nothing more of the set-up).
# Arguments: SOURCE_DIR CMAKE NINJA [COMPILER_LAUNCHER]
set -u
source_dir=$1 cmake=$2 ninja=$3 launcher=${4:-}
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
target_link_libraries(outer PRIVATE Utils)
add_executable(outer_glog glog_main.cpp)
target_link_libraries(outer_glog PRIVATE brackmoor_glog)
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

options=(-S "$scratch/outer" -B "$scratch/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_BUILD_TYPE=Debug
    -DBRACKMOOR_BUILD_INSTALLER=OFF -DBRACKMOOR_BUILD_TESTS=OFF)
if [ -n "$launcher" ]; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
fi
checks=$((checks + 1))
if ! "$cmake" "${options[@]}" >"$scratch/configure.log" 2>&1; then
    fail "the outer project did not configure: $(grep -A3 'CMake Error' "$scratch/configure.log")"
else
    checks=$((checks + 1))
    if ! "$cmake" --build "$scratch/build" --target outer_glog >"$scratch/build.log" 2>&1; then
        fail "the outer program did not build: $(grep -B2 -A6 -m3 'error' "$scratch/build.log")"
    else
        checks=$((checks + 1))
        output=$("$scratch/build/outer_glog" 2>&1)
        grep -qx "logged from the outer project" <<<"$output" ||
            fail "the outer program's log line is missing; it printed: $output"
    fi
fi

echo "subproject build: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
