#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$top/scripts/build-asan.sh")
source "$top/scripts/sanitizer-env.sh"
jobs=$(nproc)
cd "$build"
# Dialog tests need a display: every run gets a virtual one of its own.
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure --parallel "$jobs" --timeout 900
fi
exec ctest --output-on-failure --parallel "$jobs" --timeout 900
