#!/usr/bin/env bash
# Builds both programs and runs the agent on a fresh machine (a platform root under the build
# folder): its run modes, then as a service of the machine's service control manager; then
# shows what it logged.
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

# The full exit code of a program started by hand as a service: the launcher reads it from the
# exit record the agent leaves (a Linux status keeps only its low byte).
echo
echo "== launch Orvena.Agent.OCOREService (not started by the service control manager)"
"$build/Platform/Outside/Launcher/launch" "$agent" || true

# The agent as a service of this machine's service control manager: created, started with
# start parameters, queried and stopped through the control tool. Without agent.config it
# reports RUNNING, then STOPPED with 1066 and its own code -1.
manager="$build/Platform/Outside/ServiceControl/servicemanager"
sc="$build/Platform/Outside/ServiceControl/servicecontrol"
service="Orvena Agent OCORE Service"
"$manager" >"$root/servicemanager.out" 2>&1 &
manager_pid=$!
trap 'kill "$manager_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S "$root/services/manager.sock" ] && break; sleep 0.1; done
echo
echo "== servicecontrol: the agent as \"$service\""
"$sc" create "$service" "$agent" demand
"$sc" start "$service" --log-level=7 || true
for _ in $(seq 50); do "$sc" query "$service" | grep -q 'state=STOPPED' && break; sleep 0.1; done
"$sc" query "$service" || true
"$sc" stop "$service" --wait || true
"$sc" shutdown || true
wait "$manager_pid" 2>/dev/null || true
trap - EXIT
echo "status reports: $root/services/status.jsonl"
cat "$root/services/status.jsonl"

echo
echo "== platform root: $root"
(cd "$root" && find . -type f | sort)
echo
echo "== agent log ($log)"
cat "$log"

# The orchestrator on a machine of its own: KVDeploy.exe deploys a signed package through its
# sandbox, the simulated boot runs its post-boot launch; full exit codes through the launcher.
bash "$top/scripts/kvdeploy-demo.sh" "$build"
