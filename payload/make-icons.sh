#!/usr/bin/env bash
# Regenerates the product icons of the payload from ImageMagick drawing commands, so the
# committed binaries can be rebuilt and checked. Usage: make-icons.sh [output directory]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/files/resources/icons}"
mkdir -p "$out"

# Blue rounded tile with a white ring and a white square, on a transparent canvas.
# Dates and other metadata chunks are left out so the same command gives the same bytes.
convert -size 894x981 xc:none \
    -fill '#1976D2' -draw 'roundrectangle 0,0 893,980 150,150' \
    -fill none -stroke '#FFFFFF' -strokewidth 80 -draw 'circle 447,490 447,200' \
    -stroke none -fill '#FFFFFF' -draw 'rectangle 372,415 522,565' \
    -strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt \
    -define png:bit-depth=8 -define png:color-type=6 \
    "PNG32:$out/brackmoor.png"

# One 64 x 70 image at 32 bits per pixel, stored as an uncompressed bitmap inside the icon.
# The tile's transparent corners keep the alpha channel, which makes the bitmap 32-bit.
convert "$out/brackmoor.png" -resize '64x70!' -strip -depth 8 -type TrueColorAlpha \
    "ICO:$out/brackmoor.ico"
