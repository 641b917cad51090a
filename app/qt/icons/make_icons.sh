#!/usr/bin/env bash
# Draws the application icon once with ImageMagick and writes the five sizes
# the window uses (16, 32, 48, 64 and 128 pixels, 32-bit RGBA PNG). The PNGs
# are committed; rerun this only to change the icon. Needs Debian's imagemagick.
set -euo pipefail
cd "$(dirname "$0")"
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

# 256 x 256 master: a blue tile, a white mouse with its two buttons, and a
# green arrow pointing up for the firmware going in.
convert -size 256x256 xc:none \
  -fill '#1d4f91' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#2f6fc4' -draw 'roundrectangle 8,8 247,160 44,44' \
  -fill white -draw 'roundrectangle 56,40 164,220 54,54' \
  -stroke '#1d4f91' -strokewidth 8 -draw 'line 110,44 110,110' -draw 'line 60,110 160,110' \
  -stroke none -fill '#37b24d' -draw 'polygon 200,36 244,100 218,100 218,172 182,172 182,100 156,100' \
  -depth 8 "PNG32:$master"

for size in 16 32 48 64 128; do
  convert "$master" -filter Lanczos -resize "${size}x${size}" -depth 8 "PNG32:quelvar-$size.png"
done
