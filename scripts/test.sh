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
display=()
if command -v xvfb-run >/dev/null 2>&1; then display=(xvfb-run -a -s "-screen 0 1024x768x24"); fi
status=0
"${display[@]}" ctest --output-on-failure --parallel "$jobs" --timeout 900 || status=$?

# The loader's and the deployment libraries' tests once more, built as users build them: without
# the sanitizers, whose runtime every library of the build above needs, so that only here is a
# library that needs nothing (a status handler in C, a fixture built without the C++ library)
# tried as such. Only those two test programs and what they load are built.
plain="$top/build/plain"
cmake -S "$top" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=OFF \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF \
  -DORV_TEST_TIMEOUT_SCALE="$ORV_TEST_WAIT_SCALE" >/dev/null
cmake --build "$plain" --parallel "$jobs" --target PlatformWindowsProcessTests KVDeploymentTests >&2
cd "$plain"
(unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
 "${display[@]}" ctest --output-on-failure --parallel "$jobs" --timeout 900 -R '^(Process|KVDeployment)[.]') || status=$?
exit "$status"
