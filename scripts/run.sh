#!/usr/bin/env bash
# Builds both programs and runs the agent on a fresh machine (a platform root under the build
# folder), then shows what it logged.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"

build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"

root="$build/platform-root"
rm -rf "$root"
mkdir -p "$root"
export PLATFORM_ROOT="$root"
agent="$build/CORE/Main/Orvena.Agent.OCOREService"
log="$root/drive_c/ProgramData/Orvena/Agent/Logs/Orvena.Agent.log"

run() {
  echo
  echo "== Orvena.Agent.OCOREService $*"
  set +e
  "$agent" "$@"
  local rc=$?
  set -e
  echo "exit status: $rc"
}

run --reset-log --log-level=5 agent-icon
run service-nosvc
run okt-inventory-mode
run

echo
echo "== platform root: $root"
(cd "$root" && find . -type f | sort)
echo
echo "== agent log ($log)"
cat "$log"
