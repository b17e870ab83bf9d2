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

# The agent as a service of this machine's service control manager, with a test communication
# node on loopback that accepts its registration: installed with a configuration naming the node,
# started, given a user logon, stopped; then the manager's status reports.
manager="$build/Platform/Outside/ServiceControl/servicemanager"
sc="$build/Platform/Outside/ServiceControl/servicecontrol"
node="$build/Platform/Outside/TestServer/OrvenaTestServer"
service="Orvena Agent OCORE Service"
rm -rf "$root"
mkdir -p "$root/node" "$root/machine"
# Every program of this machine runs ten times faster: the agent's start-up polls and retries
# (5 s, 2 s) pass in a moment.
echo 10 >"$root/machine/clockspeed"
cat >"$root/node/script.json" <<'JSON'
{"rules": [
  {"method": "POST", "path": "/node/CommunicationNodeV2/register", "status": 200,
   "headers": [["Content-Type", "application/json"]], "body": "{\"status\":true}"}
]}
JSON
"$node" --script "$root/node/script.json" --record "$root/node/requests.jsonl" \
  --port-file "$root/node/port" >"$root/node/out.txt" 2>&1 &
node_pid=$!
"$manager" >"$root/servicemanager.out" 2>&1 &
manager_pid=$!
trap 'kill "$manager_pid" "$node_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$root/node/port" ] && [ -S "$root/services/manager.sock" ] && break; sleep 0.1; done
port=$(cat "$root/node/port")
install_folder="$root/drive_c/Program Files (x86)/Orvena/Agent"
mkdir -p "$install_folder"
cat >"$install_folder/agent.config" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Configuration>
  <communication port="5000" registerPeriod="5">
    <serverAddress>
      <url>http://127.0.0.1:$port/node</url>
    </serverAddress>
  </communication>
  <profile id="1"/>
</Configuration>
XML
echo
echo "== servicecontrol: the agent as \"$service\", node on 127.0.0.1:$port"
"$sc" create "$service" "\"$agent\"" demand
"$sc" start "$service" --log-level=7 || true
started=no
for _ in $(seq 600); do
  if grep -q "OCORE Agent started" "$log" 2>/dev/null; then started=yes; break; fi
  "$sc" query "$service" | grep -q 'state=STOPPED' && break
  sleep 0.1
done
echo "OCORE Agent started: $started"
"$sc" query "$service" || true
echo "== servicecontrol session logon 2"
"$sc" session logon 2 || true
sleep 1
echo "== servicecontrol stop"
"$sc" stop "$service" --wait || true
"$sc" query "$service" || true
"$sc" shutdown || true
wait "$manager_pid" 2>/dev/null || true
kill "$node_pid" 2>/dev/null || true
wait "$node_pid" 2>/dev/null || true
trap - EXIT
echo
echo "== status reports: $root/services/status.jsonl"
cat "$root/services/status.jsonl"
echo
echo "== requests the node received: $root/node/requests.jsonl"
cut -c1-300 "$root/node/requests.jsonl" || true

echo
echo "== platform root: $root"
(cd "$root" && find . -type f | sort)
echo
echo "== agent log ($log)"
cat "$log"

# The orchestrator on a machine of its own: KVDeploy.exe deploys a signed package through its
# sandbox, the simulated boot runs its post-boot launch; full exit codes through the launcher.
bash "$top/scripts/kvdeploy-demo.sh" "$build"
