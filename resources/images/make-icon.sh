#!/usr/bin/env bash
# Redraws the icons. Both outputs are committed; run this only to change a drawing.
# - ico_72_nimbarro.png: the progress window's icon (a white cloud with an upload arrow on a blue
#   rounded square), drawn with ImageMagick.
# - hicolor/<size>/apps/tarnwell-launcher.png: the menu icon in the sizes desktops look for,
#   rendered from tarnwell-launcher.svg (the same drawing, scalable) with rsvg-convert.
set -euo pipefail
cd "$(dirname "$0")"
/usr/bin/convert -size 72x72 gradient:'#3a8df0-#1b4f9c' \
    \( -size 72x72 xc:black -fill white -draw 'roundrectangle 2,2 69,69 14,14' \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill white -stroke none \
    -draw 'circle 28,40 28,28' -draw 'circle 44,36 44,21' -draw 'circle 54,44 54,35' \
    -draw 'roundrectangle 14,40 62,54 7,7' \
    -fill '#1b4f9c' -draw 'polygon 37,28 46,38 40,38 40,48 34,48 34,38 28,38' \
    -strip PNG32:ico_72_nimbarro.png
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" tarnwell-launcher.svg -o "hicolor/${size}x${size}/apps/tarnwell-launcher.png"
done
