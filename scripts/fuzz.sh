#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer, AddressSanitizer and UBSan.
#
#   scripts/fuzz.sh [seconds] [harness...]
#
# Builds the harnesses of fuzz/ with clang-16 in build/fuzz (every library instrumented for
# coverage), then runs each named harness (all by default) for `seconds` (default 60). New
# inputs go to build/fuzz/corpus/<harness>, crash inputs to build/fuzz/crashes/<harness>, the
# output to build/fuzz/logs/<harness>.log. FUZZ_PARALLEL harnesses run at once (default 1);
# FUZZ_BUILD_JOBS bounds the build (default 3). Exits non-zero when any harness found a crash.
#
# A crash input, once the fault is mended, goes into fuzz/corpus/<harness>/ beside the seeds:
# the replay tests (ctest -R '^fuzz\.') run every corpus file in every build, so it stays fixed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true

# Only fuzzing needs clang-16 (clang 14 cannot compile libstdc++ 12's std::expected) and its
# runtime libraries, which bring libFuzzer: installed here, not for every build.
bash "$top/scripts/install-deps.sh" clang-16 libclang-rt-16-dev

build="$top/build/fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_LIBFUZZER=ON -DORV_SANITIZE=ON -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target orv_fuzzers --parallel "${FUZZ_BUILD_JOBS:-3}"

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  mapfile -t harnesses < <(sed -n 's/^orv_fuzz(NAME \([A-Za-z0-9]*\).*/\1/p' "$top/fuzz/CMakeLists.txt")
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name=$1
  local work="$build/corpus/$name" crashes="$build/crashes/$name" log="$build/logs/$name.log"
  mkdir -p "$work" "$crashes" "$build/logs"
  local seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  local extra=()
  # Each configuration load keeps a few bytes in process-wide caches, which makes libFuzzer
  # search the whole heap for leaks after every input (seven times slower); its leaks are
  # still looked for once, at the end of the run.
  [ "$name" = ConfigurationFileFuzz ] && extra+=(-detect_leaks=0)
  local timeout=30
  # The log's secret rule reads each text once: inputs as long as its worst shapes (runs of
  # 256 KiB), and seconds for any of them, so a reader that goes back over the text
  # shows as a timeout input.
  if [ "$name" = LogSanitizerFuzz ]; then
    timeout=5
    extra+=(-max_len=300000)
  fi
  # The first folder takes the new inputs; the seeds in the tree are only read.
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 -print_final_stats=1 \
    "${extra[@]}" -artifact_prefix="$crashes/" "$work" "${seeds[@]}" >"$log" 2>&1 || true
  local runs found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$crashes" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) | wc -l)
  printf '%-28s %12s executions  %3d crash inputs  (%s)\n' "$name" "${runs:-?}" "$found" "$log"
}

running=0
for name in "${harnesses[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "${FUZZ_PARALLEL:-1}" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

total=$(find "$build/crashes" -type f \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) 2>/dev/null | wc -l)
if [ "$total" -gt 0 ]; then
  echo "Crash inputs in $build/crashes: reproduce with build/fuzz/fuzz/<harness> <file>"
  exit 1
fi
