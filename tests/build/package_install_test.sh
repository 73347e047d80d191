#!/usr/bin/env bash
# The library as an installed CMake package: this build tree installed into a scratch prefix
# carries every header of the library and a package that names neither the source nor the build
# tree; a tiny project that finds it with find_package(BrackmoorUtils CONFIG REQUIRED), includes
# every installed header and links Brackmoor::Utils builds (the package finds the library's
# dependencies for it) and runs.
# Arguments: SOURCE_DIR BINARY_DIR CMAKE NINJA CXX_COMPILER [SANITIZER_FLAGS]
# SANITIZER_FLAGS, one word list, are the flags the installed library was built with; the consumer
# is built with them too.
set -u
source_dir=$1 binary_dir=$2 cmake=$3 ninja=$4 compiler=$5 sanitizer_flags=${6:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
failures=0 checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

report() {
    echo "package install: $((checks - failures)) passed, $failures failed"
    [ "$failures" -eq 0 ]
    exit
}

mkdir -p "$prefix"
checks=$((checks + 1))
if ! "$cmake" --install "$binary_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    fail "cmake --install $binary_dir failed: $(tail -n 5 "$scratch/install.log")"
    report
fi

headers=() missing=0
for header in "$source_dir"/libs/Utils/*.h; do
    name=$(basename "$header")
    checks=$((checks + 1))
    # A unit's private header (…Internal.h) is the library's own business.
    if [[ $name == *Internal.h ]]; then
        [ ! -e "$prefix/include/BrackmoorUtils/$name" ] || fail "the private header $name is installed"
        continue
    fi
    headers+=("$name")
    if ! cmp -s "$header" "$prefix/include/BrackmoorUtils/$name"; then
        fail "the library's header $name is not installed as $prefix/include/BrackmoorUtils/$name"
        missing=$((missing + 1))
    fi
done
[ "$missing" -eq 0 ] || echo "installed headers: $(find "$prefix" -name '*.h' | sort | tr '\n' ' ')"

checks=$((checks + 1))
config=$(find "$prefix" -name BrackmoorUtilsConfig.cmake -print -quit)
if [ -z "$config" ]; then
    fail "no BrackmoorUtilsConfig.cmake below $prefix; installed: $(find "$prefix" -type f | sort | tr '\n' ' ')"
    report
fi
checks=$((checks + 1))
if leaks=$(grep -rlF -e "$source_dir/" -e "$binary_dir/" "$(dirname "$config")"); then
    fail "the installed package names the source or build tree: $leaks: $(grep -rhF -m2 -e "$source_dir/" -e "$binary_dir/" "$(dirname "$config")")"
fi

mkdir -p "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(Consumer LANGUAGES CXX)
find_package(BrackmoorUtils CONFIG REQUIRED)
add_executable(consumer main.cpp headers.cpp)
target_link_libraries(consumer PRIVATE Brackmoor::Utils)
CMAKE
printf '#include "%s"\n' "${headers[@]}" >"$scratch/consumer/headers.cpp"
cat >"$scratch/consumer/main.cpp" <<'CPP'
#include "common.h"

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include <sstream>

int main()
{
    initLogging(false, "consumer");
    LOG(INFO) << "md5 of abc: " << md5Hex("abc");
    std::stringstream counted;
    streamPrintf(counted, "%d items", 3);
    LOG(INFO) << counted.str();
    LOG(INFO) << nlohmann::json{{"tool", "consumer"}}.dump();
    return 0;
}
CPP

checks=$((checks + 1))
if ! "$cmake" -S "$scratch/consumer" -B "$scratch/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" \
    >"$scratch/configure.log" 2>&1; then
    fail "the consumer did not configure: $(grep -A8 -m1 'CMake Error' "$scratch/configure.log")"
    report
fi
checks=$((checks + 1))
if ! "$cmake" --build "$scratch/build" >"$scratch/build.log" 2>&1; then
    fail "the consumer did not build: $(grep -B2 -A6 -m3 'error' "$scratch/build.log")"
    report
fi
output=$("$scratch/build/consumer" 2>&1)
status=$?
checks=$((checks + 1))
[ "$status" -eq 0 ] || fail "the consumer exited with $status; it printed: $output"
for expected in "md5 of abc: 900150983cd24fb0d6963f7d28e17f72" "3 items" '{"tool":"consumer"}'; do
    checks=$((checks + 1))
    grep -qxF "$expected" <<<"$output" || fail "the consumer did not print the line $expected; it printed: $output"
done
report
