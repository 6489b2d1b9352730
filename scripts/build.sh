#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/: the targets given, or
# everything. Extra CMake options come from QUILLBOX_CMAKE_OPTIONS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# shellcheck disable=SC2086 # the options are words on purpose
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUILLBOX_CMAKE_OPTIONS:-} > /dev/null
cmake --build build ${1:+--target "$@"}
