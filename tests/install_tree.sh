#!/usr/bin/env bash
# What `cmake --install` puts under a prefix, staged with DESTDIR: exactly the
# expected files, a desktop entry and AppStream metainfo that pass their validators,
# icons of the sizes their folders claim, programs that start; then the Debian
# package made by CPack, with its dependencies read off the shared libraries.
# Usage: install_tree.sh BUILD_DIR
set -euo pipefail
build=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
  usr/share/applications/quillbox.desktop
  usr/share/icons/hicolor/scalable/apps/quillbox.svg
  usr/share/man/man1/quillbox-serve.1
  usr/share/metainfo/org.quillbox.quillbox.metainfo.xml
)
for size in "${sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/quillbox.png")
done
installed=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$installed" != "$wanted" ]; then
  fail "installed files differ from the expected ones:"
  diff <(echo "$wanted") <(echo "$installed") || true
fi

for program in quillbox quillbox-serve quillbox-add-account; do
  [ -x "$stage/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
done
# The installed programs start with the system's libraries alone.
"$stage/usr/bin/quillbox-serve" --help > "$work/help.txt" 2>&1 \
  || fail "the installed quillbox-serve --help failed: $(cat "$work/help.txt")"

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
grep -q '^\.TH QUILLBOX-SERVE 1' "$stage/usr/share/man/man1/quillbox-serve.1" || fail "the man page has no title"

# The Debian package, made from a copy of the package configuration so that nothing
# lands in the build folder.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack -G DEB"
else
  deb=$(ls "$work"/package/quillbox_*.deb)
  depends=$(dpkg-deb --field "$deb" Depends)
  for library in libqt6core6 libqt6gui6 libqt6network6 libqt6widgets6 libsodium23 libc6; do
    [[ ", $depends," == *", $library "* ]] || fail "the package does not depend on $library: $depends"
  done
  packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
  [ "$packaged" = "$wanted" ] || { fail "the package's files differ:"; diff <(echo "$wanted") <(echo "$packaged") || true; }
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree and package: all checks passed"
