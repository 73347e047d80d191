#!/usr/bin/env bash
# Builds the benchmarks in Release without sanitizers and runs each; arguments go to every one.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BRACKMOOR_BENCH_BUILD_DIR:-$source_dir/build-bench}

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_SANITIZE= \
  -DBRACKMOOR_BUILD_TESTS=OFF -DBRACKMOOR_BUILD_BENCH=ON >/dev/null
benches=(extraction_bench startup_bench ipc_bench zipreader_bench archivetool_bench)
cmake --build "$build_dir" -j"$(nproc)" --target "${benches[@]}"
for bench in "${benches[@]}"; do
  echo "== $bench"
  "$build_dir/bench/$bench" "$@"
done
echo "== startup_bench --chinese"
"$build_dir/bench/startup_bench" --chinese "$@"
