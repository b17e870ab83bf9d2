#!/usr/bin/env bash
# Builds one test program with ThreadSanitizer into build/tsan (only the targets it needs) and
# runs it. The suite itself stays on AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan.sh); this is the check for code whose threads share state.
# Usage: scripts/tsan-tests.sh <target> <program, from the build folder> [GoogleTest arguments]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <program, from the build folder> [GoogleTest arguments]" >&2
  exit 2
fi
target="$1"
program="$2"
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/tsan"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_TSAN=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --parallel "${ORV_JOBS:-2}" --target "$target" >&2
# The first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
"$build/$program" "$@"
