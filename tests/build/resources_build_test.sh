#!/usr/bin/env bash
# The installer's compiled-in collections as a fresh configure of the project wires them: a change
# to a stand-in program's source or to a translation source rebuilds what the installer links, and
# the configure step holds when the resource compiler's helper targets are named otherwise (as a
# newer Qt, or an earlier collection of the same name, names them).
# Arguments: SOURCE_DIR CMAKE NINJA
set -u
source_dir=$1 cmake=$2 ninja=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-resources.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0 checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# rebuild_sources BUILD TARGET: every file that TARGET is rebuilt from, following the inputs that
# make a rebuild (explicit and implicit ones, not order-only), as paths relative to the build tree.
rebuild_sources() {
    local build=$1 level=("$2") next line reading=no
    local -A seen=(["$2"]=1)
    while [ ${#level[@]} -gt 0 ]; do
        next=()
        while IFS= read -r line; do
            case "$line" in
                "  input: "*) reading=yes ;;
                "  outputs:"* | [!\ ]*) reading=no ;;
                "    || "*) ;;
                "    "*)
                    [ "$reading" = yes ] || continue
                    line=${line#    }
                    line=${line#| }
                    [ -z "${seen[$line]:-}" ] || continue
                    seen[$line]=1
                    next+=("$line")
                    ;;
            esac
        done < <("$ninja" -C "$build" -t query "${level[@]}" 2>/dev/null)
        level=("${next[@]}")
    done
    printf '%s\n' "${!seen[@]}"
}

while IFS="|" read -r row project_include; do
    build="$scratch/$row"
    options=(-S "$source_dir" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DBRACKMOOR_BUILD_TESTS=OFF)
    if [ -n "$project_include" ]; then
        printf '%b\n' "$project_include" >"$scratch/$row.cmake"
        options+=(-DCMAKE_PROJECT_INCLUDE="$scratch/$row.cmake")
    fi
    checks=$((checks + 1))
    if ! "$cmake" "${options[@]}" >"$scratch/$row.log" 2>&1; then
        fail "$row: the configure step failed: $(grep -A3 'CMake Error' "$scratch/$row.log")"
        continue
    fi
    sources=$(rebuild_sources "$build" installer/brackmoor-installer)
    for source in payload/standins/Brackmoor.cpp payload/standins/bkmr.cpp payload/standins/uninstall.cpp \
        payload/standins/nautilus_ext.c payload/files/README.txt \
        installer/resources/translations/installer_zh_CN.ts installer/resources/translations/installer_en_US.ts; do
        checks=$((checks + 1))
        grep -qxF "$source_dir/$source" <<<"$sources" ||
            fail "$row: a change to $source does not relink the installer (not among the $(wc -l <<<"$sources") files it is rebuilt from)"
    done
done <<'ROWS'
fresh|
names taken|foreach(name images payload translations)\n  set_property(GLOBAL PROPERTY _qt_big_resource_count_${name} 1)\nendforeach()
ROWS

echo "resources build: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
