#!/usr/bin/env bash
# Draws the application icon and writes updater.ico: five 32-bit images of 16,
# 32, 48, 64 and 128 pixels, stored as BMP entries (Windows XP cannot read PNG
# entries). Run once by hand after changing the drawing; the .ico is committed.
# Needs ImageMagick and icoutils.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A mouse on a blue tile, with an arrow going into it.
convert -size 256x256 xc:none \
  -fill '#1f5fa8' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#2f7fd8' -draw 'roundrectangle 16,16 239,239 38,38' \
  -fill white -stroke '#0d2f57' -strokewidth 6 -draw 'roundrectangle 70,52 186,224 58,58' \
  -stroke '#0d2f57' -strokewidth 6 -draw 'line 128,52 128,120' -draw 'line 70,120 186,120' \
  -stroke none -fill '#2eaa4a' -draw 'polygon 104,136 152,136 152,168 176,168 128,212 80,168 104,168' \
  "$work/master.png"

pngs=()
for size in 16 32 48 64 128; do
  convert "$work/master.png" -resize ${size}x${size} -define png:color-type=6 "$work/icon-$size.png"
  pngs+=("$work/icon-$size.png")
done
# icotool stores PNG input as BMP entries unless --raw says otherwise.
icotool --create --output=updater.ico "${pngs[@]}"
icotool --list updater.ico
