#!/usr/bin/env bash
# Checks that every include points down the layers (scripts/check-layers.sh), installs
# what is missing, checks that the C++ files are formatted (scripts/check-format.sh),
# builds everything (the benchmarks included, so that they keep building; warnings are
# errors under CI), runs every test through CTest (the labels unit, network, gui and
# e2e), then every benchmark program once for a moment, so that a hang or a crash fails.
#
# Under CI (CI=true), or with QUILLBOX_CHECKS=all, three more runs follow, each in a
# build folder of its own:
#   build-asan/  everything built with clang under AddressSanitizer and
#                UndefinedBehaviorSanitizer, and the whole test suite run again
#   build-tsan/  the tests of the editor threads and the socket under ThreadSanitizer
#   build-fuzz/  every fuzz target for QUILLBOX_FUZZ_SECONDS (default 8) seconds
# QUILLBOX_CHECKS picks some of them by name: QUILLBOX_CHECKS="asan fuzz".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

checks=${QUILLBOX_CHECKS:-}
if [ "${CI:-}" = true ] && [ -z "$checks" ]; then
  checks=all
fi
[ "$checks" = all ] && checks="asan tsan fuzz"
strict=()
if [ "${CI:-}" = true ]; then
  strict=(-DQUILLBOX_STRICT_WARNINGS=ON)
fi

# Prints how long a step took, so that CI's log shows where its time goes.
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

plain_build_and_test() {
  QUILLBOX_CMAKE_OPTIONS="-DBUILD_TESTING=ON -DQUILLBOX_BENCHMARKS=ON ${strict[*]}" bash scripts/build.sh
  (cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure)
}

# Every benchmark program once, each benchmark for a moment only, so that a hang or a
# crash (at the exit too) fails here rather than in a measurement later. The figures
# are not looked at; each program's output is kept in build/bench/<program>.log.
benchmarks_once() {
  local program name failed=()
  for program in build/bench/bench_*; do
    [ -f "$program" ] && [ -x "$program" ] || continue
    name=$(basename "$program")
    local status=0
    QT_QPA_PLATFORM=offscreen timeout 900 "$program" --benchmark_min_time=0.01 \
      > "build/bench/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "$name failed or hung (exit status $status, 124: timed out); the end of build/bench/$name.log:"
      tail -n 20 "build/bench/$name.log"
      failed+=("$name")
    fi
  done
  [ ${#failed[@]} -eq 0 ] || { echo "Benchmark programs that failed: ${failed[*]}"; return 1; }
}

# A clang build folder with the given sanitizers: configure, then build the targets
# given (all when none).
sanitizer_build() {
  local folder=$1 sanitizers=$2
  shift 2
  CC=clang CXX=clang++ cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLBOX_SANITIZE="$sanitizers" -DBUILD_TESTING=ON -DQUILLBOX_BENCHMARKS=ON "${strict[@]}" > /dev/null
  cmake --build "$folder" ${1:+--target "$@"}
}

# A leak fails a test too; undefined behaviour stops it at once (it is built so).
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

asan_run() {
  sanitizer_build build-asan address,undefined
  (cd build-asan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure)
}

# The tests whose code runs on more than one thread: the editor threads with their
# calls into the main thread, the socket, quillbox-serve's writer thread, the outbox,
# reconnecting, the pruning of sent copies, the mailbox of calls from other threads, the
# file of trusted servers written by several instances at once, and quillbox-serve's
# journal of temporary files.
tsan_tests=(test_client_session test_editor_runs test_outbox test_reconnect test_client_socket test_client_socket_tls
  test_mailbox test_serve_held_returns test_sent_copies test_known_servers test_serve_temporary_files)

tsan_run() {
  sanitizer_build build-tsan thread "${tsan_tests[@]}"
  local pattern
  pattern="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  (cd build-tsan && TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:second_deadlock_stack=1:${TSAN_OPTIONS:-}" \
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -R "$pattern")
}

fuzz_run() {
  bash scripts/fuzz.sh "${QUILLBOX_FUZZ_SECONDS:-8}"
}

timed "layers" bash scripts/check-layers.sh
bash scripts/install-deps.sh
timed "format" bash scripts/check-format.sh
timed "build and test" plain_build_and_test
timed "every benchmark once" benchmarks_once
for check in $checks; do
  case $check in
    asan) timed "AddressSanitizer and UndefinedBehaviorSanitizer (clang)" asan_run ;;
    tsan) timed "ThreadSanitizer" tsan_run ;;
    fuzz) timed "fuzzing" fuzz_run ;;
    *) echo "QUILLBOX_CHECKS: unknown check '$check' (asan, tsan, fuzz or all)" >&2; exit 2 ;;
  esac
done
