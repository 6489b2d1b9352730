#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks included, so that they
# keep building; warnings are errors under CI), and runs every test through CTest:
# the labels unit, network, gui and e2e.
set -euo pipefail
cd "$(dirname "$0")/.."
options="-DBUILD_TESTING=ON -DQUILLBOX_BENCHMARKS=ON"
if [ "${CI:-}" = true ]; then
  options="$options -DQUILLBOX_STRICT_WARNINGS=ON"
fi
QUILLBOX_CMAKE_OPTIONS="$options" bash scripts/build.sh
cd build
QT_QPA_PLATFORM=offscreen ctest --output-on-failure
