#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite three times:
# a plain optimised build, AddressSanitizer + UndefinedBehaviorSanitizer, and
# the tests labelled "threads" under ThreadSanitizer. Any failure exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
summary=$(mktemp)
# A display for the window tests (labelled "ui") and a sound server with a
# null sink for the capture tests: the running ones, or ones started here and
# stopped on exit.
source scripts/services.sh
source scripts/sound-server.sh
trap 'rm -f "$summary"; zq_stop_sound_server; zq_stop_display' EXIT
zq_start_display
zq_start_sound_server

# Runs ctest with the given arguments and keeps its closing count.
run_ctest() {
  local out
  out=$(mktemp)
  local rc=0
  ctest "$@" 2>&1 | tee "$out" || rc=$?
  grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out" >>"$summary" || true
  rm -f "$out"
  return "$rc"
}

echo "== plain build"
bash scripts/build.sh build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON
run_ctest --test-dir build/ci --output-on-failure -j "$jobs"

echo "== benchmarks (smoke run)"
for b in build/ci/bench/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
done

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=address -DZQ_BUILD_BENCH=OFF -DZQ_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/scripts/lsan-thirdparty.supp" \
  run_ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (label threads)"
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_SANITIZE=thread -DZQ_BUILD_BENCH=OFF -DZQ_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== libFuzzer targets (clang, bounded run)"
bash scripts/fuzz.sh 30

# One closing line for the three runs together.
awk '{ for (i = 1; i <= NF; i++) if ($i == "out" && $(i+1) == "of") total += $(i+2); else if ($i == "failed" && $(i-1) == "tests") failed += $(i-2) }
     END { printf "all: %d passed, %d failed\n", total - failed, failed }' "$summary"
