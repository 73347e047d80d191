#!/usr/bin/env bash
# Builds the ZIP reader's fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) against Qt 6 Core and runs it for a time.
#   fuzz/run.sh [seconds [libFuzzer options...]]     seconds default to 60
# The build, the growing corpus and any crashing input go to $BRACKMOOR_FUZZ_BUILD (default
# build-fuzz/ at the top); the committed seeds are only read: the valid archives in
# fuzz/corpus/zipreader and the kept archives that once broke the reader, in tests/installer/data/.
# Keep a crashing input there too, with a row in tst_zipreader.
# BRACKMOOR_FUZZ_CXXFLAGS adds compiler flags (CI's build adds -Werror).
set -euo pipefail
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BRACKMOOR_FUZZ_BUILD:-$top/build-fuzz}
mkdir -p "$build/corpus/zipreader" "$build/artifacts"

# shellcheck disable=SC2046,SC2086  # pkg-config's and the extra flags are meant to split
clang++ -std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer -Wall -Wextra ${BRACKMOOR_FUZZ_CXXFLAGS:-} \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/installer/upgrade" -I"$top/installer/install" $(pkg-config --cflags Qt6Core) \
    "$top/fuzz/zipreader_fuzz.cpp" "$top/installer/upgrade/ziparchive.cpp" \
    "$top/installer/upgrade/ziptarget.cpp" "$top/installer/install/belowroot.cpp" \
    $(pkg-config --libs Qt6Core zlib libdeflate) -o "$build/zipreader_fuzz"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/zipreader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/" "$@" "$build/corpus/zipreader" "$top/fuzz/corpus/zipreader" \
    "$top/tests/installer/data"
