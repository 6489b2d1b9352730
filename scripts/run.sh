#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillbox together with a demo server on
# this machine, so that the whole round trip can be tried at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ ! -x build/app/quillbox ]; then
  echo "The first run builds Quillbox before starting it; that takes a few minutes."
fi
bash scripts/build.sh quillbox quillbox-serve quillbox-add-account
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillbox needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  exit 1
fi

demo="$root/build/demo"
port="${QUILLBOX_DEMO_PORT:-4006}"
mkdir -p "$demo/files"
for sample in demo/*.txt; do
  [ -e "$demo/files/$(basename "$sample")" ] || cp "$sample" "$demo/files/"
done

# The demo account and the server's password file are made together, and again
# together when either is gone (rm -rf build/demo, say).
bash scripts/demo-account.sh build/app build/app/quillbox.ini "$demo" "$port" "$root/scripts/quillbox-terminal-editor"

build/app/quillbox-serve serve --password-file "$demo/passwd" --listen 127.0.0.1 --port "$port" \
  --folder "$demo/files" 2> "$demo/server.log" &
server=$!
trap 'kill "$server" 2> /dev/null || true' EXIT
echo "Demo server on 127.0.0.1:$port serving $demo/files (log: $demo/server.log)"

build/app/quillbox
