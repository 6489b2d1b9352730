#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/: the targets given, or
# everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build ${1:+--target "$@"}
