#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs
# each for the given number of seconds, one after the other.
#
#   bash scripts/fuzz.sh [--coverage] [SECONDS] [TARGET...]
#                                          default: 60 seconds, every target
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
#
# With --coverage, each target's final corpus (its seeds and what the runs found) is
# then run once more by the target built with clang's line coverage (in
# build-fuzz-coverage/, QUILLBOX_FUZZ_COVERAGE_BUILD), and llvm-cov reports which
# lines of the sources it reached: a summary of the files it reaches on the standard
# output, and in build-fuzz/coverage/<name>/ the summary (summary.txt) and every
# source line with the number of times it ran (lines.txt). SECONDS 0 skips the
# fuzzing and reports on the corpora as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
coverage=false
if [ "${1:-}" = --coverage ]; then
  coverage=true
  shift
fi
seconds=${1:-60}
shift || true
build=${QUILLBOX_FUZZ_BUILD:-build-fuzz}
jobs=${QUILLBOX_FUZZ_JOBS:-1}

bash scripts/install-deps.sh
if [ "$seconds" -gt 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLBOX_FUZZ=ON -DBUILD_TESTING=OFF ${QUILLBOX_CMAKE_OPTIONS:-} > /dev/null
  cmake --build "$build" --target fuzz_targets
fi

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
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/fuzz_$name.cpp" ] || [ ! -d "fuzz/corpus/$name" ]; then
    echo "no fuzz target '$name' (fuzz/fuzz_$name.cpp with fuzz/corpus/$name/)" >&2
    exit 2
  fi
done
[ "$seconds" -gt 0 ] && printf '%-16s %12s %10s %8s %8s\n' target runs runs/s cov ft
for name in "${targets[@]}"; do
  [ "$seconds" -gt 0 ] || break
  program="$build/fuzz/fuzz_$name"
  seeds="fuzz/corpus/$name"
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

# Runs each target's final corpus through the target built with line coverage and
# has llvm-cov report what it reached.
coverage_report() {
  local coverage_build=${QUILLBOX_FUZZ_COVERAGE_BUILD:-build-fuzz-coverage}
  local llvm_cov llvm_profdata
  llvm_cov=$(command -v llvm-cov-14 || command -v llvm-cov)
  llvm_profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
  # shellcheck disable=SC2086 # the options are words on purpose
  CC=clang CXX=clang++ cmake -S . -B "$coverage_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLBOX_COVERAGE=ON -DBUILD_TESTING=OFF ${QUILLBOX_CMAKE_OPTIONS:-} > /dev/null
  cmake --build "$coverage_build" --target "${targets[@]/#/fuzz_}"
  # The project's own sources: not the system's headers, the fuzz drivers or the
  # generated files of a build folder.
  local ignore="^/usr/|^$root/fuzz/|^$root/build[^/]*/"
  local name out program inputs
  for name in "${targets[@]}"; do
    out="$build/coverage/$name"
    program="$coverage_build/fuzz/fuzz_$name"
    rm -rf "$out"
    mkdir -p "$out/profiles"
    inputs=("fuzz/corpus/$name")
    if [ -n "$(ls -A "$build/corpus/$name" 2> /dev/null)" ]; then
      inputs+=("$build/corpus/$name")
    fi
    if ! LLVM_PROFILE_FILE="$out/profiles/%p.profraw" "$program" "${inputs[@]}" > "$out/replay.log" 2>&1; then
      tail -n 20 "$out/replay.log" >&2
      echo "fuzz_$name fails on its corpus under coverage: the whole output in $out/replay.log" >&2
      failed+=("$name (coverage)")
      continue
    fi
    "$llvm_profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/merged.profdata"
    rm -rf "$out/profiles"
    "$llvm_cov" report "$program" -instr-profile="$out/merged.profdata" -ignore-filename-regex="$ignore" \
      > "$out/summary.txt"
    "$llvm_cov" show "$program" -instr-profile="$out/merged.profdata" -ignore-filename-regex="$ignore" \
      -use-color=false > "$out/lines.txt"
    echo "== fuzz_$name: $(tail -n 1 "$out/replay.log"); lines reached, by file (all in $out/lines.txt):"
    # The report's columns: file, regions, missed, cover, functions, missed, executed,
    # lines, missed, cover, ...: the files with a line reached, and the total.
    awk 'NR > 2 && $1 != "TOTAL" && $8 > $9 { printf "  %-44s %6d of %6d lines  %s\n", $1, $8 - $9, $8, $10 }
         $1 == "TOTAL" { printf "  %-44s %6d of %6d lines  %s\n", "all", $8 - $9, $8, $10 }' "$out/summary.txt"
  done
}
if $coverage; then
  coverage_report
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
