#!/usr/bin/env bash
# Renders the icon's PNG sizes from data/icons/io.caspira.Caspira.svg into the tree. Run it
# after changing the SVG and commit the PNGs: the build itself needs no SVG renderer.
# Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" io.caspira.Caspira.svg -o "hicolor/${size}x${size}/apps/io.caspira.Caspira.png"
done
