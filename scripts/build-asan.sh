#!/usr/bin/env bash
# Builds everything (tests, benchmarks, fuzz replays) with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and prints the build folder. The test scripts share it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" "$@" >&2

# The build shares the compiler cache with every other checkout of the tree, wherever it lies
# (the compiler launcher in CMakeLists.txt sets the cache's base folder to the tree's top).
build="$top/build/asan"
# CTest lets each test run its TIMEOUT times the scale of the tests' waits (ORV_TEST_WAIT_SCALE,
# 3 unless set), so both bounds follow the one setting.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=ON -DORV_BUILD_FUZZ=ON \
  -DORV_TEST_TIMEOUT_SCALE="${ORV_TEST_WAIT_SCALE:-3}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" >&2
echo "$build"
