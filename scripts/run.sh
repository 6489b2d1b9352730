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

# The first run makes a demo account and the server's password file together; the
# password is random and passes only through pipes. The account names edited files
# after the server's names, so the editor shows welcome.txt, not TMP1.$$$, and
# reconnects by itself when the connection drops.
if [ ! -e build/app/quillbox.ini ] || [ ! -e "$demo/passwd" ]; then
  if [ -e build/app/quillbox.ini ]; then
    echo "Keeping build/app/quillbox.ini; the demo server gets a new password file." >&2
  fi
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf 'demo\n%s\n' "$password" | build/app/quillbox-serve passwd "$demo/passwd" > /dev/null
  if [ ! -e build/app/quillbox.ini ]; then
    printf '%s\n' "$password" | build/app/quillbox-add-account --files-named-after-server --reconnect \
      build/app/quillbox.ini 127.0.0.1 "$port" demo "$root/scripts/quillbox-terminal-editor"
  fi
  unset password
fi

build/app/quillbox-serve serve --password-file "$demo/passwd" --listen 127.0.0.1 --port "$port" \
  --folder "$demo/files" 2> "$demo/server.log" &
server=$!
trap 'kill "$server" 2> /dev/null || true' EXIT
echo "Demo server on 127.0.0.1:$port serving $demo/files (log: $demo/server.log)"

build/app/quillbox
