#!/usr/bin/env bash
# What `cmake --install` puts under a prefix, staged with DESTDIR: exactly the
# expected files, a desktop entry and AppStream metainfo that pass their validators,
# icons of the sizes their folders claim, compressed manual pages, programs that
# start; then the Debian package made by CPack, with its dependencies read off the
# shared libraries, passed by Debian's checker lintian without an error or a warning;
# then, run as root, that package installed with apt-get, used by root and by another
# user (see package_in_use below) and removed again.
# Usage: install_tree.sh BUILD_DIR
set -euo pipefail
build=$1

work=$(mktemp -d)
cleanups=()
cleanup() {
  local step
  for step in "${cleanups[@]}"; do eval "$step" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
export LC_ALL=C.UTF-8 HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME"

stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr > "$work/install.log" \
  || { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

sizes=(16 22 24 32 48 64 128 256)
expected=(
  usr/bin/quillbox
  usr/bin/quillbox-add-account
  usr/bin/quillbox-serve
  usr/bin/quillbox-terminal-editor
  usr/share/applications/quillbox.desktop
  usr/share/doc/quillbox/changelog.Debian.gz
  usr/share/doc/quillbox/copyright
  usr/share/icons/hicolor/scalable/apps/quillbox.svg
  usr/share/lintian/overrides/quillbox
  usr/share/metainfo/org.quillbox.quillbox.metainfo.xml
)
programs=(quillbox quillbox-serve quillbox-add-account quillbox-terminal-editor)
for program in "${programs[@]}"; do
  expected+=("usr/share/man/man1/$program.1.gz")
done
for size in "${sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/quillbox.png")
done
installed=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$installed" != "$wanted" ]; then
  fail "installed files differ from the expected ones:"
  diff <(echo "$wanted") <(echo "$installed") || true
fi

for program in "${programs[@]}"; do
  [ -x "$stage/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  page="$stage/usr/share/man/man1/$program.1.gz"
  [ -f "$page" ] || continue
  gzip -t "$page" || fail "$page is not gzip"
  zcat "$page" | grep -q "^\.TH ${program^^} 1" || fail "the man page of $program has no title"
done
# The installed programs start with the system's libraries alone, and answer --help
# and --version without a display.
for program in "${programs[@]}"; do
  for answer in --help --version; do
    env -i PATH=/usr/bin:/bin HOME="$HOME" "$stage/usr/bin/$program" $answer > "$work/answer.txt" 2>&1 \
      || fail "the installed $program $answer failed: $(cat "$work/answer.txt")"
    case $answer in
    --help) grep -q '^Usage:' "$work/answer.txt" || fail "$program --help gave no usage: $(cat "$work/answer.txt")" ;;
    --version) grep -qx "$program [0-9.]*" "$work/answer.txt" || fail "$program --version: $(cat "$work/answer.txt")" ;;
    esac
  done
done
"$stage/usr/bin/quillbox-serve" serve --help > "$work/answer.txt" 2>&1 \
  || fail "the installed quillbox-serve serve --help failed: $(cat "$work/answer.txt")"

desktop="$stage/usr/share/applications/quillbox.desktop"
output=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate failed"
[ -z "$output" ] || fail "desktop-file-validate: $output"
grep -qx 'Exec=quillbox' "$desktop" || fail "the desktop entry does not start quillbox"
grep -qx 'Icon=quillbox' "$desktop" || fail "the desktop entry does not name the icon quillbox"

# Validating the tree also checks that the metainfo's launchable names the installed
# desktop entry, and the entry's icon.
output=$(appstreamcli validate-tree --pedantic --no-net "$stage/usr" 2>&1) \
  || fail "appstreamcli validate-tree failed"
if [ "$output" != "✔ Validation was successful." ]; then
  fail "appstreamcli validate-tree --pedantic: $output"
fi
output=$(appstreamcli validate --pedantic --no-net \
  "$stage/usr/share/metainfo/org.quillbox.quillbox.metainfo.xml" 2>&1) \
  || fail "appstreamcli validate failed"
if [ "$output" != "✔ Validation was successful." ]; then
  fail "appstreamcli validate --pedantic: $output"
fi

# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() {
  local bytes
  bytes=($(od -An -tu1 -j16 -N8 "$1"))
  echo "$(( (bytes[0] << 24) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3] ))x$(( (bytes[4] << 24) + (bytes[5] << 16) + (bytes[6] << 8) + bytes[7] ))"
}
for size in "${sizes[@]}"; do
  png="$stage/usr/share/icons/hicolor/${size}x${size}/apps/quillbox.png"
  [ -f "$png" ] || continue
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png"), not ${size}x${size}"
done
grep -q '<svg' "$stage/usr/share/icons/hicolor/scalable/apps/quillbox.svg" || fail "the scalable icon is not an SVG"

# The Debian package, made from a copy of the package configuration so that nothing
# lands in the build folder.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack -G DEB"
else
  deb=$(ls "$work"/package/quillbox_*.deb)
  depends=$(dpkg-deb --field "$deb" Depends)
  for library in libqt6core6 libqt6gui6 libqt6network6 libqt6widgets6 libsodium23 libxxhash0 libssl3 libc6; do
    [[ ", $depends," == *", $library "* ]] || fail "the package does not depend on $library: $depends"
  done
  packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
  [ "$packaged" = "$wanted" ] || { fail "the package's files differ:"; diff <(echo "$wanted") <(echo "$packaged") || true; }
  [ "$(dpkg-deb --field "$deb" Recommends)" = xterm ] || fail "the package does not recommend xterm"
  # Debian's checker: no error and no warning (the overrides each say why).
  as_root=()
  [ "$(id -u)" -ne 0 ] || as_root=(--allow-root)
  if ! lintian "${as_root[@]}" --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1; then
    fail "lintian: $(cat "$work/lintian.log")"
  fi
fi

# Wait up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do
    if "$@" 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts the installed program as the user $1 (with HOME $2) on the virtual display,
# presses Quit like a user, and checks that the window closed and the program ended
# with 0.
run_and_quit() {
  local user=$1 home=$2 pid window="" status=0
  local runtime="$work/runtime-$user"
  install -d -o "$user" -g "$(id -gn "$user")" -m 0700 "$home" "$runtime"
  # Nothing of this shell's environment but the display. Leaks are the other tests'
  # business: under the AddressSanitizer build, libdbus (used by Qt on X11) leaves one
  # at exit that would fail this run.
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" DISPLAY="$DISPLAY" LC_ALL=C.UTF-8 \
    ASAN_OPTIONS=detect_leaks=0 /usr/bin/quillbox > "$work/quillbox-$user.log" 2>&1 &
  pid=$!
  cleanups+=("kill $pid 2> /dev/null")
  find_window() { window=$(xdotool search --onlyvisible --pid "$pid" --name '^Quillbox client$' | head -n 1); [ -n "$window" ]; }
  if ! wait_for 20 find_window; then
    fail "the window of $user did not appear: $(cat "$work/quillbox-$user.log")"
    return
  fi
  # Quit is the last toolbar button, 154 pixels right of Connect.
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + 14 + 154)) $((Y + 14)) click 1
  if ! wait_for 10 sh -c '! kill -0 "$1"' _ "$pid"; then
    fail "the window of $user did not close on Quit: $(cat "$work/quillbox-$user.log")"
    return
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "quillbox run by $user ended with $status: $(tail -n 20 "$work/quillbox-$user.log")"
}

# The account file of the user $1 in $2: there, that user's, mode 0600, with the
# host name $3.
check_account_file() {
  local user=$1 file=$2 host=$3
  if [ ! -f "$file" ]; then
    fail "no account file of $user at $file"
    return
  fi
  [ "$(stat -c '%U %a' "$file")" = "$user 600" ] || fail "$file is $(stat -c '%U %a' "$file"), not $user 600"
  grep -qx "hostname=$host" "$file" || fail "$file does not hold the host $host: $(cat "$file")"
}

# The package installed, then used as a user would: root and another user each run
# the installed program and close its window. An installed program never writes
# beside itself, whoever runs it, so each account file lands in its user's
# ~/.config/quillbox/; an account file that an earlier version left in /usr/bin is
# read by root (whose it is) and keeps no one else's window from closing. Removing
# the package leaves nothing in /usr/bin. This changes the system: it runs only as
# root, never over a Quillbox that is installed already, one instance at a time.
package_in_use() {
  local deb=$1 other="qbtest$$"
  exec 9> /tmp/quillbox-package-test.lock
  flock 9
  if dpkg-query -W -f '${Status}' quillbox 2> /dev/null | grep -q 'installed'; then
    echo "SKIP: the package is not tried here, as quillbox is installed on this machine"
    return
  fi
  cleanups+=("dpkg --purge quillbox > /dev/null 2>&1")
  # apt-get as a user installs it; what it recommends is not this test's business.
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" \
      > "$work/apt.log" 2>&1; then
    fail "apt-get install: $(cat "$work/apt.log")"
    return
  fi

  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  cleanups+=("kill $!")
  exec 3>&-
  wait_for 10 test -s "$work/display" || { fail "Xvfb did not start"; return; }
  export DISPLAY=":$(cat "$work/display")"

  # An earlier version run as root left its accounts beside the installed program.
  printf '[general]\nnum_of_accounts=1\n[account_1]\nhostname=earlier.example\n' > /usr/bin/quillbox.ini
  chmod 0600 /usr/bin/quillbox.ini
  cleanups+=("rm -f /usr/bin/quillbox.ini")
  local earlier
  earlier=$(cat /usr/bin/quillbox.ini)

  chmod 0711 "$work"
  run_and_quit root "$work/root-home"
  check_account_file root "$work/root-home/.config/quillbox/quillbox.ini" earlier.example
  [ "$(cat /usr/bin/quillbox.ini)" = "$earlier" ] || fail "the file left in /usr/bin was written"

  useradd --system --no-create-home --shell /usr/sbin/nologin "$other"
  cleanups+=("userdel $other")
  run_and_quit "$other" "$work/other-home"
  check_account_file "$other" "$work/other-home/.config/quillbox/quillbox.ini" localhost

  rm -f /usr/bin/quillbox.ini
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quillbox > "$work/apt.log" 2>&1 \
    || fail "apt-get purge: $(cat "$work/apt.log")"
  local left
  left=$(ls -d /usr/bin/quillbox* /usr/share/doc/quillbox /usr/share/man/man1/quillbox* \
    /usr/share/lintian/overrides/quillbox 2> /dev/null || true)
  [ -z "$left" ] || fail "left after the package was removed: $left"
  ! dpkg-query -W -f '${Status}' quillbox 2> /dev/null | grep -q 'installed' \
    || fail "the package is still installed after apt-get purge"
}

if [ -n "${deb:-}" ] && [ "$(id -u)" -eq 0 ]; then
  package_in_use "$deb"
elif [ -n "${deb:-}" ]; then
  echo "SKIP: the package is installed and used only when this test runs as root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree and package: all checks passed"
