#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"

# The build shares the compiler cache with every other checkout of the tree, wherever it lies
# (the compiler launcher in CMakeLists.txt sets the cache's base folder to the tree's top).
build="$top/build/asan"
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=ON -DORV_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --parallel "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# Dialog tests need a display: every run gets a virtual one of its own.
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure --parallel "$jobs" --timeout 900
fi
exec ctest --output-on-failure --parallel "$jobs" --timeout 900
