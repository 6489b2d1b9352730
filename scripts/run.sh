#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillbox.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillbox needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  exit 1
fi
bash scripts/build.sh
exec build/app/quillbox
