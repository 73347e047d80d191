#!/usr/bin/env bash
# Build benchmark: the installer built in Release from a clean build directory, once carrying the
# stand-in programs and once carrying a payload of the product's real size, for several rounds in
# turn. Prints the median wall time (configure and build), the peak memory of any single compiler
# run, the peak memory of any step of the build (compiler, resource compiler, linker) and the ratios.
#
#   bench/payload_build_bench.sh [--rounds N] [--scale F] [--e2e]
#
# The real-size programs are made here, never committed: each stand-in program padded to the size
# of the product's own build with bytes of which about half compress, as in real executables, so
# that they still run (the end-to-end test starts bkmr). --scale shrinks them (for a quick look);
# --e2e runs the end-to-end installation against the last real-size installer.
# Environment: BRACKMOOR_BENCH_BUILD_DIR (scratch, default build-payload-bench), BRACKMOOR_BENCH_JOBS
# (default 3).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${BRACKMOOR_BENCH_BUILD_DIR:-$source_dir/build-payload-bench}
jobs=${BRACKMOOR_BENCH_JOBS:-3}
rounds=3 scale=1 e2e=0
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --scale) scale=$2; shift 2 ;;
        --e2e) e2e=1; shift ;;
        *) echo "usage: $0 [--rounds N] [--scale F] [--e2e]" >&2; exit 2 ;;
    esac
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }
mkdir -p "$work"

# The sizes of the product's own build.
declare -A real_size=([Brackmoor]=24752944 [bkmr]=2610560 [uninstall]=22693088 [libnautilus_ext.so]=1646712)

# pad_to FILE SIZE: appends blocks of 4 KiB, half random bytes and half a symbol table's repetitive
# text, until FILE has SIZE bytes.
pad_to() {
    perl -e '
        my ($path, $size) = @ARGV;
        open(my $rnd, "<:raw", "/dev/urandom") or die "urandom: $!";
        open(my $out, ">>:raw", $path) or die "$path: $!";
        my $have = -s $path;
        my $n = 0;
        while ($have < $size) {
            read($rnd, my $noise, 2048) == 2048 or die "urandom: short read";
            my $text = "";
            $text .= sprintf("_ZN9Brackmoor%dsection%dE\0", $n, $_) while length($text) < 2048;
            my $block = $noise . substr($text, 0, 2048);
            $block = substr($block, 0, $size - $have) if $size - $have < length($block);
            print $out $block;
            $have += length($block);
            $n++;
        }' "$1" "$2"
}

echo "== payload: stand-in programs padded to the real sizes (scale $scale)"
cmake -S "$source_dir/payload/standins" -B "$work/standins" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBRACKMOOR_PAYLOAD_BUILD_DIR="$work/standins/bin" >/dev/null
cmake --build "$work/standins" -j"$jobs" >/dev/null
rm -rf "$work/payload"
mkdir -p "$work/payload"
total=0
for program in Brackmoor bkmr uninstall libnautilus_ext.so; do
    size=$(awk -v s="${real_size[$program]}" -v f="$scale" 'BEGIN { printf "%d", s * f }')
    cp "$work/standins/bin/$program" "$work/payload/$program"
    pad_to "$work/payload/$program" "$size"
    zipped=$(gzip -6 -c "$work/payload/$program" | wc -c)
    printf '   %-20s %10d bytes, zlib saves %d %%\n' "$program" "$size" $((100 - 100 * zipped / size))
    total=$((total + size))
done
printf '   total %d bytes\n' "$total"

# build NAME [CMAKE ARGS]: a clean configure and build of the installer; sets secs, compiler_kb, step_kb.
build() {
    local name=$1
    shift
    local dir="$work/$name" compiler_log="$work/$name.compilers" build_log="$work/$name.time"
    rm -rf "$dir"
    : >"$compiler_log"
    local launcher="/usr/bin/time;-a;-o;$compiler_log;-f;%M"
    local start end
    start=$(date +%s.%N)
    cmake -S "$source_dir" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_SANITIZE= \
        -DBRACKMOOR_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
        -DCMAKE_C_COMPILER_LAUNCHER="$launcher" "$@" >/dev/null
    /usr/bin/time -v -o "$build_log" cmake --build "$dir" -j"$jobs" --target brackmoor-installer >"$dir.log" 2>&1 \
        || { tail -n 30 "$dir.log" >&2; exit 1; }
    end=$(date +%s.%N)
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    compiler_kb=$(sort -n "$compiler_log" | tail -n 1)
    step_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$build_log")
    installer_bytes=$(stat -c %s "$dir/installer/brackmoor-installer")
    printf '   %-9s round %d: %6.1f s, compiler peak %5d MB, build step peak %5d MB, installer %d bytes\n' \
        "$name" "$round" "$secs" $((compiler_kb / 1024)) $((step_kb / 1024)) "$installer_bytes"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== builds: $rounds rounds, -j$jobs, stand-ins and real size in turn"
standin_secs=() real_secs=() standin_compiler=() real_compiler=() standin_step=() real_step=()
for round in $(seq 1 "$rounds"); do
    build standin
    standin_secs+=("$secs") standin_compiler+=("$compiler_kb") standin_step+=("$step_kb")
    build real -DBRACKMOOR_PAYLOAD_DIR="$work/payload"
    real_secs+=("$secs") real_compiler+=("$compiler_kb") real_step+=("$step_kb")
done

s_time=$(printf '%s\n' "${standin_secs[@]}" | median)
r_time=$(printf '%s\n' "${real_secs[@]}" | median)
s_comp=$(printf '%s\n' "${standin_compiler[@]}" | sort -n | tail -n 1)
r_comp=$(printf '%s\n' "${real_compiler[@]}" | sort -n | tail -n 1)
s_step=$(printf '%s\n' "${standin_step[@]}" | sort -n | tail -n 1)
r_step=$(printf '%s\n' "${real_step[@]}" | sort -n | tail -n 1)
echo "== medians"
printf '   stand-ins : %6.1f s, compiler peak %5d MB, build step peak %5d MB\n' "$s_time" $((s_comp / 1024)) $((s_step / 1024))
printf '   real size : %6.1f s, compiler peak %5d MB, build step peak %5d MB\n' "$r_time" $((r_comp / 1024)) $((r_step / 1024))
awk -v r="$r_time" -v s="$s_time" 'BEGIN { printf "   ratio real/stand-ins: %.2fx time (target at most 2x)\n", r / s }'
printf '   real-size compiler peak %s 1 GB\n' "$([ "$r_comp" -lt 1048576 ] && echo under || echo OVER)"

if [ "$e2e" = 1 ]; then
    echo "== end-to-end installation with the real-size installer"
    "$source_dir/tests/run-isolated.sh" "$source_dir/tests/e2e/install_e2e.sh" "$work/real/installer/brackmoor-installer"
fi
