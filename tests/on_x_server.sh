#!/usr/bin/env bash
# Runs a Qt Test program on a real X server (Xvfb) through Qt's xcb platform, with no
# desktop environment named, so that Qt takes the generic X11 desktop's standard keys
# (its Delete command also answers to Ctrl+D, say) instead of the offscreen platform's.
# Usage: on_x_server.sh PROGRAM [ARGUMENTS...]; exits 77 (skipped) without Xvfb.
set -euo pipefail

command -v Xvfb > /dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2> /dev/null || true; wait "$xvfb" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

mkdir -m 0700 "$work/runtime"
# Under the sanitizers: what the platform's own libraries keep to the end is not ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan_x_server.supp:${LSAN_OPTIONS:-}"
env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u XDG_SESSION_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION \
  -u GNOME_DESKTOP_SESSION_ID -u QT_QPA_PLATFORMTHEME \
  DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$@"
