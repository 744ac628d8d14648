#!/usr/bin/env bash
# fuzz.sh [seconds]: builds every libFuzzer target of tests/fuzz with clang
# and runs each one for a bounded time (default 30 s). Findings (crashes,
# leaks, time-outs) make it exit non-zero and are kept under build/fuzz/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-30}
dir=build/fuzz

cmake -S tests/fuzz -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZQ_WERROR=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

for target in "$dir"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "-- $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>"$dir/$name.log" || {
      tail -n 60 "$dir/$name.log"
      echo "fuzz target $name failed; input kept in $artifacts" >&2
      exit 1
    }
  grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$dir/$name.log" | tail -n 2 || true
done
