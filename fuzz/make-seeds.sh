#!/usr/bin/env bash
# Rewrites the seed corpus of the ZIP reader's fuzz target: small valid archives written by
# Info-ZIP zip, Python's zipfile and 7z. Every seed must unpack with the reader as with unzip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/zipreader"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/bin" "$work/tree/my docs" "$out"
printf 'Version=1.2.3\n' >"$work/tree/release.ini"
printf 'tool\n%.0s' {1..40} >"$work/tree/bin/tool"
printf 'naïve 文件\n' >"$work/tree/my docs/naïve 文件.txt"
: >"$work/tree/empty"
touch -d 2024-01-02T03:04:05 "$work/tree" "$work/tree"/* "$work/tree"/*/*

(cd "$work/tree" && zip -q -X -r -0 "$out/infozip-stored.zip" .)
(cd "$work/tree" && zip -q -X -r -9 "$out/infozip-deflated.zip" .)
(cd "$work/tree" && 7z a -tzip -mx=9 -bd -bso0 -bsp0 "$out/7z-deflated.zip" . >/dev/null)
python3 - "$work/tree" "$out/python-mixed.zip" <<'PY'
import os, sys, zipfile
root, dest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dest, "w") as zf:
    for dirpath, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            method = zipfile.ZIP_STORED if name.endswith(".ini") else zipfile.ZIP_DEFLATED
            zi = zipfile.ZipInfo(rel, (2024, 1, 2, 3, 4, 6))
            zi.compress_type = method
            zi.external_attr = 0o100644 << 16
            with open(path, "rb") as f:
                zf.writestr(zi, f.read())
PY
ls -l "$out"
