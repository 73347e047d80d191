#!/usr/bin/env bash
# Runs shellcheck at its default severity over the project's own shell scripts: every *.sh and
# every file whose first line starts a shell, outside the build directories. A finding fails the
# run, and so does a "shellcheck disable" directive that gives no reason on its line.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
command -v shellcheck >/dev/null || { echo "FAIL: shellcheck is not installed (scripts/install-deps.sh)"; exit 1; }

# The project's files as git sees them (ignored build trees left out, new files included); without
# a repository, everything outside build* folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard)
else
    mapfile -d '' files < <(find . \( -name 'build*' -o -name .git \) -prune -o -type f -printf '%P\0')
fi
scripts=()
for file in "${files[@]}"; do
    [ -f "$file" ] || continue
    case "$file" in
        *.sh) scripts+=("$file") ;;
        *) head -n1 "$file" | grep -aqE '^#!.*[/ ](ba|da)?sh([[:space:]]|$)' && scripts+=("$file") ;;
    esac
done
if [ ${#scripts[@]} -eq 0 ]; then
    echo "FAIL: no shell scripts found below $top"
    exit 1
fi

failures=0
# Sourced files are followed from the scripts that source them; their paths are relative to the top.
shellcheck -x "${scripts[@]}" || failures=$((failures + 1))
unexplained=$(grep -nE '^[[:space:]]*#[[:space:]]*shellcheck[[:space:]]+disable=[A-Za-z0-9,]+[[:space:]]*$' "${scripts[@]}")
if [ -n "$unexplained" ]; then
    echo "FAIL: a disabled check needs its reason after the codes (# shellcheck disable=SCxxxx # why):"
    echo "$unexplained"
    failures=$((failures + 1))
fi
echo "shellcheck: ${#scripts[@]} scripts checked, $([ "$failures" -eq 0 ] && echo "no findings" || echo "findings above")"
[ "$failures" -eq 0 ]
