#!/usr/bin/env bash
# Keeps the demo server's password file and the demo account of an account file in
# step: whenever either is missing, both get a new random password, which passes
# through pipes only. A kept account with the password of an earlier password file
# would be turned away at every Connect with no word of why.
# Usage: demo-account.sh PROGRAM_FOLDER ACCOUNT_FILE DEMO_FOLDER PORT EDITOR
set -euo pipefail
programs=$1 account_file=$2 demo=$3 port=$4 editor=$5

if [ -e "$account_file" ] && [ -e "$demo/passwd" ]; then
  exit 0
fi
mkdir -p "$demo"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
if ! written=$(printf 'demo\n%s\n' "$password" | "$programs/quillbox-serve" passwd "$demo/passwd" 2>&1); then
  echo "$written" >&2
  exit 1
fi
if [ -e "$account_file" ]; then
  echo "The demo account in $account_file gets the new password of $demo/passwd." >&2
fi
# The account names edited files after the server's names, so the editor shows
# welcome.txt, not TMP1.$$$, and reconnects by itself when the connection drops. An
# earlier demo account (same host, port and user) gives way to it; the user's other
# accounts stay as they are.
printf '%s\n' "$password" | "$programs/quillbox-add-account" --files-named-after-server --reconnect --replace \
  "$account_file" 127.0.0.1 "$port" demo "$editor"
unset password
