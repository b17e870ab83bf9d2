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
  # The inventory run writes its files into the current folder: keep them on the machine.
  (cd "$root" && "$agent" "$@")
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
# node on loopback playing the management server: it accepts the registration, serves the
# configuration profile and hands out one pending task for the inventory product, which a module
# library installed beside the agent runs. Installed with a configuration naming the node,
# started, the task awaited until its completed status reaches the node, given a user logon,
# stopped; then the manager's status reports.
manager="$build/Platform/Outside/ServiceControl/servicemanager"
sc="$build/Platform/Outside/ServiceControl/servicecontrol"
node="$build/Platform/Outside/TestServer/OrvenaTestServer"
service="Orvena Agent OCORE Service"
rm -rf "$root"
mkdir -p "$root/node" "$root/machine"
# Every program of this machine runs ten times faster: the agent's start-up polls and retries
# (5 s, 2 s) pass in a moment.
echo 10 >"$root/machine/clockspeed"
"$manager" >"$root/servicemanager.out" 2>&1 &
manager_pid=$!
# The node reads its script again for every request: it starts with an empty one, and the full
# script, whose answers name the node's port, is written once that port is known.
echo '{"rules": []}' >"$root/node/script.json"
"$node" --script "$root/node/script.json" --record "$root/node/requests.jsonl" \
  --port-file "$root/node/port" >"$root/node/out.txt" 2>&1 &
node_pid=$!
trap 'kill "$manager_pid" "$node_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$root/node/port" ] && [ -S "$root/services/manager.sock" ] && break; sleep 0.1; done
port=$(cat "$root/node/port")
url="http://127.0.0.1:$port/node"
# Profile 1 as the server keeps it: the node to talk to, the inventory product enabled.
profile=$(printf '{"communication":{"configurationUpdatePeriod":720,"downloadsMaxAge":10080,"port":5000,"registerPeriod":5,"serverAddress":["%s"]},"okt":{"flag":true,"list1":[],"list2":[],"list3":[],"list4":[]},"profileId":1}' "$url")
# One pending task: action 1001 of product 1 (the inventory), request 41, due at once.
task='{"type":32027,"value":1,"status":0,"data":{"requestId":41,"productCode":1,"actionCode":1001,"taskName":"demo task","parameters":{"Path":"C:\\Temp\\Tasks"},"schedule":{"period":0}}}'
python3 - "$profile" "$task" >"$root/node/script.json.new" <<'PY'
import json, sys
profile, task = sys.argv[1], json.loads(sys.argv[2])
disposition = ('attachment; filename=profile.json; size=%d; modification-date="Wed, 12 Feb 2025 16:29:51 GMT"'
               % len(profile.encode()))
message = "/node/CommunicationNodeV2/processMessage"
print(json.dumps({"rules": [
    {"method": "POST", "path": "/node/CommunicationNodeV2/register", "status": 200,
     "headers": [["Content-Type", "application/json"]], "body": json.dumps({"status": True})},
    {"path": "/node/CommunicationNodeV2/File/2/1", "status": 200, "body": profile,
     "headers": [["Content-Disposition", disposition]]},
    # The first process message is the agent asking for its pending tasks; later ones (the
    # task's status) get an empty list.
    {"method": "POST", "path": message, "count": 1, "status": 200,
     "body": json.dumps({"result": 0, "text": json.dumps([task])})},
    {"method": "POST", "path": message, "status": 200, "body": json.dumps({"result": 0, "text": "[]"})},
]}, indent=1))
PY
mv "$root/node/script.json.new" "$root/node/script.json"
install_folder="$root/drive_c/Program Files (x86)/Orvena/Agent"
mkdir -p "$install_folder" "$root/outside"
# The inventory product's module: a library that records each action it runs and reports a
# server task completed.
module=Orvena.Agent.RecordingOktLibrary.so
cp "$build/Platform/Outside/Modules/libraries/$module" "$install_folder/"
echo '{"codes": [1001]}' >"$root/outside/$module.json"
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
# The pending task: the agent fetches it, the module runs it, its status reaches the node.
task_statuses() {
  python3 - "$root/node/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    if record.get("target") != "/node/CommunicationNodeV2/processMessage":
        continue
    body = json.loads(record.get("body") or "{}")
    if str(body.get("actionCode")) == "32027" and str(body.get("productCode")) != "0":
        print(body.get("value"))
PY
}
for _ in $(seq 600); do
  [ -n "$(task_statuses 2>/dev/null)" ] && break
  sleep 0.1
done
echo "== the task's run on the module ($root/outside/$module.calls.jsonl)"
cat "$root/outside/$module.calls.jsonl" 2>/dev/null || echo "(none)"
echo "== the task's status as the node received it"
task_statuses || true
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
