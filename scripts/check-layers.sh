#!/usr/bin/env bash
# Fails when an include runs up a layer: each folder's sources may include headers of
# their own folder and of the layers below it, nothing else. (CMake links the layers
# in this order but would not stop a header of a higher layer from being included.)
# Fails too when code above base/ does what only base/ may do (see the rules below).
#
#   base      shared by both programs
#   platform  the client's stand-ins for desktop facilities   base
#   protocol  wire messages and the receiver core             base
#   accounts  the account list and file                       platform, base
#   session   connection, receiving, editor runs              accounts, protocol, platform, base
#   gui       widgets                                         session and all below it
#   server    quillbox-serve                                  protocol, base
# app/, tests/, bench/ and fuzz/ sit on top and may include any layer.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]="base"
  [platform]="platform base"
  [protocol]="protocol base"
  [accounts]="accounts platform base"
  [session]="session accounts protocol platform base"
  [gui]="gui session accounts protocol platform base"
  [server]="server protocol base"
)

status=0
for layer in "${!allowed[@]}"; do
  pattern=$(printf '%s|' ${allowed[$layer]})
  pattern="^(${pattern%|})/"
  while IFS=: read -r file line include; do
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$include")
    case "$target" in
      */*) ;;
      *) continue ;; # a header beside the file (moc output and the like)
    esac
    if ! grep -qE "$pattern" <<<"$target"; then
      echo "$file:$line: the $layer layer includes \"$target\", which is not below it" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$layer" --include='*.h' --include='*.cpp' || true)
done
if [ "$status" -eq 0 ]; then
  echo "layers: every include points down"
fi

# protocol/ only parses: bytes in, events or bytes out. It opens no file and no
# socket; reading a file or a connection is the session's (or the server's).
system_io='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(fcntl\.h|unistd\.h|sys/stat\.h|sys/socket\.h|sys/un\.h|netdb\.h|arpa/inet\.h|netinet/[a-z_]+\.h|QTcpSocket|QSslSocket|QAbstractSocket|QLocalSocket|QUdpSocket)>'
base_io='(^[[:space:]]*#[[:space:]]*include[[:space:]]*"base/(file_io|unique_fd)\.h"|fileio::|UniqueFd)'
if grep -rnE "$system_io|$base_io" protocol --include='*.h' --include='*.cpp'; then
  echo "the lines above do file or socket I/O in protocol/, which only parses: do it in session/ or server/" >&2
  status=1
else
  echo "protocol: no file or socket I/O"
fi

# Secrets are wiped with base's wipe() (sodium_memzero), which the compiler can't
# leave out: a zeroing std::fill, memset or bzero before memory is given back is a
# dead store it may drop.
zeroing='(std::fill(_n)?[[:space:]]*\(.*,[[:space:]]*(0|'"'"'\\0'"'"')[[:space:]]*\)|memset[[:space:]]*\([^,]+,[[:space:]]*(0|'"'"'\\0'"'"')[[:space:]]*,|bzero[[:space:]]*\()'
if grep -rnE "$zeroing" "${!allowed[@]}" app --include='*.h' --include='*.cpp' | grep -v '^base/secure_wipe\.h:'; then
  echo "the lines above zero memory themselves: use qb::wipe() (base/secure_wipe.h)" >&2
  status=1
else
  echo "wiping: only base's wipe() zeroes memory"
fi
exit "$status"
