#!/usr/bin/env bash
# The tests that need a namespace of their own (private mounts for a full or read-only disk, another
# PID namespace for a peer) skip with a reason where unshare cannot make one, instead of failing:
# once without CAP_SYS_ADMIN, as in an unprivileged container, and once with unshare missing.
# Arguments: TST_PLATFORMUTILS TST_INSTALLATIONMANAGER IPC_CLIENT_TEST
set -u
platformutils=$1 installationmanager=$2 ipc_client=$3
failures=0 checks=0
output=$(mktemp "${TMPDIR:-/tmp}/brackmoor-namespaces.XXXXXX")
trap 'rm -f "$output"' EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_skipped DESCRIPTION CODE ROWS SKIP_PATTERN: every one of ROWS rows skipped, the run passed.
expect_skipped() {
    local skipped
    skipped=$(grep -cE "$4" "$output")
    checks=$((checks + 1))
    if [ "$2" -ne 0 ] || [ "$3" -eq 0 ] || [ "$skipped" -ne "$3" ] || ! grep -q unshare "$output"; then
        fail "$1: exit code $2, $skipped of $3 rows skipped with a reason naming unshare:"
        cat "$output"
    fi
}

# check_all DESCRIPTION WRAPPER...: the namespace tests of the three programs run under WRAPPER.
check_all() {
    local description=$1 rows code
    shift
    for program_function in "$platformutils|entriesOnFullOrReadOnlyHome" "$installationmanager|fullOrReadOnlyDisk"; do
        IFS="|" read -r program function <<<"$program_function"
        rows=$("$program" -datatags 2>/dev/null | grep -c " $function ")
        "$@" "$program" "$function" >"$output" 2>&1
        code=$?
        expect_skipped "$description: $(basename "$program") $function" "$code" "$rows" "^SKIP +: [A-Za-z]+::$function\("
    done
    rows=$("$ipc_client" --gtest_list_tests --gtest_filter='*PidNamespace*' | grep -c '^  ')
    "$@" "$ipc_client" --gtest_filter='*PidNamespace*' >"$output" 2>&1
    code=$?
    expect_skipped "$description: $(basename "$ipc_client") PID namespaces" "$code" "$rows" '^\[  SKIPPED \] .* \([0-9]+ ms\)$'
}

if setpriv --bounding-set=-sys_admin true 2>/dev/null; then
    check_all "without CAP_SYS_ADMIN" setpriv --bounding-set=-sys_admin
else
    echo "SKIP: CAP_SYS_ADMIN cannot be dropped here"
fi

# unshare hidden under a character device in a mount namespace of the run's own, where the programs
# find none.
if unshare --mount --propagation private true 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    check_all "with unshare missing" unshare --mount --propagation private sh -c \
        'for p in /usr/bin/unshare /bin/unshare; do [ ! -e "$p" ] || mount --bind /dev/null "$p" || exit 1; done
         exec "$@"' hide-unshare
else
    echo "SKIP: no mount namespace of this test's own to hide unshare in"
fi

echo "namespace skips: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
