#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from quillbox.svg (a step for whoever
# changes the drawing; the PNGs are kept in the tree). Needs rsvg-convert
# (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" quillbox.svg --output "quillbox-$size.png"
done
