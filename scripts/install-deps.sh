#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillbox need, when
# any of them is missing. Safe to run again; needs root (or sudo) only when installing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsodium-dev
  libxxhash-dev  # the client's fingerprint of a received file, made as it is written
  libssl-dev  # quillbox-serve's TLS key and certificate; Qt's TLS backend loads libssl3
  libbenchmark-dev
  clang libclang-rt-14-dev llvm  # the sanitizer and fuzz builds: clang, its runtimes, llvm-symbolizer
  clang-format  # the format check of the test script
  xvfb xauth xterm xdotool
  desktop-file-utils appstream dpkg-dev lintian  # the install test: validators, dpkg-shlibdeps, the package checker
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "Installing needs root, and sudo is not installed: run this as root." >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
