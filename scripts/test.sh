#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
#
# Every wait of a test is bounded by what a quiet machine needs times ORV_TEST_WAIT_SCALE (a
# whole number, 3 unless set: enough for a machine loaded three times past its cores), and CTest
# ends a test after its TIMEOUT times the same scale. ORV_TEST_WAIT_SCALE=1 scripts/test.sh on a
# quiet machine gives up on a failing test sooner; a passing test takes as long either way.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export ORV_TEST_WAIT_SCALE="${ORV_TEST_WAIT_SCALE:-3}"
build=$(bash "$top/scripts/build-asan.sh")
source "$top/scripts/sanitizer-env.sh"
jobs=$(nproc)
cd "$build"
# Dialog tests need a display: every run gets a virtual one of its own.
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure --parallel "$jobs" --timeout 900
fi
exec ctest --output-on-failure --parallel "$jobs" --timeout 900
