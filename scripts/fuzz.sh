#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs
# each for the given number of seconds, one after the other.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds, every target
#
# TARGET is a name under fuzz/ without its "fuzz_" (wire_headers, receiver, ...).
# Each target starts from its seed corpus fuzz/corpus/<name>/ and from what earlier
# runs found, kept in build-fuzz/corpus/<name>/; the seeds themselves are never
# changed. A crash ends that target's run: its output is shown, the input is kept in
# build-fuzz/crashes/ (`build-fuzz/fuzz/fuzz_<name> FILE` runs it again), the other
# targets still run, and the script fails at the end. Settings:
#   QUILLBOX_FUZZ_BUILD   the build folder (build-fuzz)
#   QUILLBOX_FUZZ_JOBS    parallel fuzzing processes per target (1)
#   QUILLBOX_FUZZ_ARGS    more libFuzzer options, e.g. "-max_len=8192"
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
build=${QUILLBOX_FUZZ_BUILD:-build-fuzz}
jobs=${QUILLBOX_FUZZ_JOBS:-1}

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLBOX_FUZZ=ON -DBUILD_TESTING=OFF ${QUILLBOX_CMAKE_OPTIONS:-} > /dev/null
cmake --build "$build" --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  # Every target has its seed corpus.
  targets=()
  for seeds in fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

# The targets write their sandboxes under TMPDIR: memory is quicker than a disk.
work=$(mktemp -d "${QUILLBOX_FUZZ_TMPDIR:-/dev/shm}/quillbox-fuzz.XXXXXX" 2> /dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" LC_ALL=C.UTF-8
# A leak is a failure; undefined behaviour stops the target at once (it is built so).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

mkdir -p "$build/crashes"
failed=()
printf '%-16s %12s %10s %8s %8s\n' target runs runs/s cov ft
for name in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$name"
  seeds="fuzz/corpus/$name"
  if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
    echo "no fuzz target '$name' (fuzz/fuzz_$name.cpp with fuzz/corpus/$name/)" >&2
    exit 2
  fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$root/$build/crashes/$name-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  if [ "$jobs" -gt 1 ]; then
    options+=(-fork="$jobs" -ignore_crashes=0)
  fi
  log="$build/fuzz-$name.log"
  # shellcheck disable=SC2086 # the extra options are words on purpose
  if ! "$program" "${options[@]}" ${QUILLBOX_FUZZ_ARGS:-} "$corpus" "$seeds" > "$log" 2>&1; then
    grep -v -E '^(#[0-9]|INFO:|MERGE|  *[0-9]+ files found)' "$log" | tail -n 60 >&2
    echo "fuzz_$name failed: its input is in $build/crashes/, the whole output in $log" >&2
    failed+=("$name")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # The last status line, e.g. "#123456 DONE cov: 812 ft: 2301 corp: ..."
  status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$status")
  printf '%-16s %12s %10s %8s %8s\n' "$name" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
