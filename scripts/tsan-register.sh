#!/usr/bin/env bash
# Builds the registration's tests with ThreadSanitizer into build/tsan (only the targets they
# need) and runs them: attempts from two threads, the callbacks and the identity they write, the
# stop that ends an exchange from another thread. The suite itself stays on AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan.sh).
# Usage: scripts/tsan-register.sh [extra GoogleTest arguments, e.g. --gtest_filter=...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/tsan"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_TSAN=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --parallel "${ORV_JOBS:-3}" --target RegisterTsanTests >&2
# The first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
"$build/CORE/CommunicationSystem/Client/RegisterTsanTests" "$@"
