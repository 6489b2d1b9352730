#!/usr/bin/env bash
# The whole round trip with the real programs: quillbox-serve serves a folder on
# 127.0.0.1, the real client runs on a virtual X display, the test clicks Connect like
# a user, a stand-in editor changes the pushed file, and the served file changes on disk.
# The account names edited files after the server's names: the editor gets notes.txt.
# Then the client is killed (kill -9) while a second file is open in the editor: the
# edit saved after that is found by the next start, and its first connection sends it.
# Usage: end_to_end.sh CLIENT SERVER ADD_ACCOUNT
set -euo pipefail
client_binary=$1
server_binary=$2
add_account=$3

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do echo "--- $log"; cat "$log"; done
  echo "0 passed, 1 failed"
  exit 1
}

# Wait up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do
    if "$@" 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Nothing of the user's is read or written.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" TEMP="$work/temp" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$TEMP" "$work/served" "$work/client"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export LC_ALL=C.UTF-8

printf 'first line\nsecond line\n' > "$work/served/notes.txt"

printf 'tester\nsecret pass\n' | "$server_binary" passwd "$work/passwd" > /dev/null
"$server_binary" serve --password-file "$work/passwd" --listen 127.0.0.1 --port 0 \
  --folder "$work/served" 2> "$work/server.log" &
pids+=($!)
wait_for 10 grep -q 'Listening on 127.0.0.1:' "$work/server.log" || fail "the server did not start"
port=$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)

# The editor appends a line to the file it is given, as a user would, and exits. It
# notes the path it got beside itself.
# Once told to wait, it holds the file until the flag file appears.
cat > "$work/editor.sh" << SCRIPT
#!/bin/sh
printf '%s\n' "\$1" > "$work/editor-path"
if [ -e "$work/editor-waits" ]; then
  echo \$\$ > "$work/editor-pid"
  while [ ! -e "$work/editor-may-go" ]; do sleep 0.1; done
  printf 'edited while no client ran\n' >> "\$1"
  exit 0
fi
# The stored file ends its last line with LF, as text files here do.
printf 'added by the editor\n' >> "\$1"
SCRIPT
chmod +x "$work/editor.sh"

# The client keeps its account file beside its executable.
cp "$client_binary" "$work/client/quillbox"
printf 'secret pass\n' | "$add_account" --files-named-after-server "$work/client/quillbox.ini" 127.0.0.1 "$port" \
  tester "$work/editor.sh"
grep -q '^files_named_after_server=1$' "$work/client/quillbox.ini" || fail "the account's option was not stored"
grep -q 'password=secret pass' "$work/client/quillbox.ini" && fail "the password is stored in the clear"

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Quillbox client$' | head -n 1); [ -n "$window" ]; }
# Starts the client and clicks Connect, the first toolbar button, near the window's
# top-left corner.
start_and_connect() {
  "$work/client/quillbox" >> "$work/client.log" 2>&1 &
  client=$!
  pids+=($client)
  wait_for 15 find_window || fail "the client window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + 14)) $((Y + 14)) click 1
}
start_and_connect

wait_for 30 grep -q 'added by the editor' "$work/served/notes.txt" || fail "the edited file did not come back"
expected=$'first line\nsecond line\nadded by the editor'
[ "$(cat "$work/served/notes.txt")" = "$expected" ] || fail "the served file holds: $(cat "$work/served/notes.txt")"
grep -q 'notes.txt' "$work/server.log" || fail "the server logged no return"
# Under its own name, in a private folder of the temporary folder, gone afterwards.
edited=$(cat "$work/editor-path")
case "$edited" in
  "$TEMP"/*/notes.txt) ;;
  *) fail "the editor got $edited, not notes.txt in a folder of $TEMP" ;;
esac
wait_for 10 sh -c '[ -z "$(ls -A "$1")" ]' _ "$TEMP" || fail "the temporary folder was left behind: $(ls -A "$TEMP")"

echo "PASS: pushed, edited, returned and written on the server"

# A second file comes to the connected client; its editor waits. The client is
# killed, then the editor saves and ends while no client runs.
touch "$work/editor-waits"
rm -f "$work/editor-path"
printf 'one line\n' > "$work/served/.later.txt" && mv "$work/served/.later.txt" "$work/served/later.txt"
wait_for 30 test -s "$work/editor-path" || fail "the second file did not reach the editor"
kill -9 "$client"
wait "$client" 2> /dev/null || true
touch "$work/editor-may-go"
wait_for 10 grep -q 'edited while no client ran' "$(cat "$work/editor-path")" || fail "the editor did not save"
wait_for 10 sh -c '! kill -0 "$1"' _ "$(cat "$work/editor-pid")" || fail "the editor did not end"

start_and_connect
wait_for 30 grep -q 'edited while no client ran' "$work/served/later.txt" \
  || fail "the edit saved after the crash did not come back: $(cat "$work/served/later.txt")"
wait_for 10 sh -c '[ -z "$(ls -A "$1")" ]' _ "$TEMP" || fail "the temporary folder was left behind: $(ls -A "$TEMP")"
echo "PASS: an edit saved after a kill -9 is found by the next start and returned"
echo "2 passed, 0 failed"
