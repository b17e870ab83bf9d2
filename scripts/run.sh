#!/usr/bin/env bash
# Builds both programs and runs each on a fresh machine (a platform root under the build
# folder): the agent's run modes, then the agent as a service of the machine's service control
# manager with a test communication node on loopback; then KVDeploy.exe (scripts/kvdeploy-demo.sh).
# It says what happened in a few lines per program: each step, its outcome and the evidence, and
# where the full logs and records lie. The build is quiet unless it fails; a step that fails
# prints the last lines of its log and ends the run with status 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"

build="$top/build/release"
logs="$build/run-logs"
mkdir -p "$logs"

# fail <log file> <what failed>: the step's outcome, the end of its log, and the run ends.
fail() {
  echo "FAILED: $2"
  echo "-- last lines of $1:"
  tail -n 25 "$1" 2>/dev/null | cut -c1-300 || echo "(no log)"
  exit 1
}

echo "== build ($build, log: $logs/build.log)"
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF &&
       cmake --build "$build" --parallel "$(nproc)"; } >"$logs/build.log" 2>&1; then
  fail "$logs/build.log" "the build"
fi
echo "  built: both programs and the stand-ins"

agent="$build/CORE/Main/Orvena.Agent.OCOREService"
launch="$build/Platform/Outside/Launcher/launch"

# Why an agent run ended, from what the logs of its log folder gained since `log_sizes` took
# their sizes: the last error, else the last line that is not the log's own opening or closing.
log_sizes() {
  python3 - "$1" <<'PY'
import json, os, sys
folder = sys.argv[1]
names = os.listdir(folder) if os.path.isdir(folder) else []
print(json.dumps({name: os.path.getsize(os.path.join(folder, name)) for name in names if name.endswith(".log")}))
PY
}
run_reason() {
  python3 - "$1" "$2" <<'PY'
import json, os, re, sys
folder, sizes = sys.argv[1], json.loads(sys.argv[2])
errors, others = [], []
names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
for name in names:
    if not name.endswith(".log") or name == "LogLevel.log":
        continue
    with open(os.path.join(folder, name), "rb") as log:
        log.seek(sizes.get(name, 0))
        lines = log.read().decode("utf-8", "replace").splitlines()
    for line in lines:
        # <date> <time> <level> [(<pid>)] [<thread>] <file>:<line> <function>: <message>
        match = re.match(r"(\S+ \S+) (ERR|FAT|WRN|INF)\s.*?\] \S+ \S+?: (.*)", line)
        if not match or not match.group(3).strip():
            continue
        message = match.group(3).strip()
        if match.group(2) in ("ERR", "FAT"):
            errors.append((match.group(1), message))
        elif not re.match(r"(First message|Log level set|Normal exit|>>|<<)", message):
            others.append((match.group(1), message))
chosen = sorted(errors)[-1:] or sorted(others)[-1:]
reason = chosen[0][1] if chosen else "nothing in the log"
# Windows codes the log gives bare.
if reason.endswith(" 1063"):
    reason += " (the service dispatcher found no service control manager that started it)"
print(reason)
PY
}

echo
echo "== Orvena.Agent.OCOREService"
# The run modes on a machine without a configuration file: each ends at once and says why.
modes_root="$build/platform-root-modes"
rm -rf "$modes_root"
mkdir -p "$modes_root"
export PLATFORM_ROOT="$modes_root"
modes_logs="$modes_root/drive_c/ProgramData/Orvena/Agent/Logs"
echo "run modes without a configuration (root: $modes_root, logs: $modes_logs):"
mode() {
  local label=$1 sizes rc
  shift
  sizes=$(log_sizes "$modes_logs")
  set +e
  # The inventory run writes its files into the current folder: keep them on the machine.
  (cd "$modes_root" && "$@") >>"$logs/run-modes.out" 2>&1
  rc=$?
  set -e
  printf '  %-20s exit status %3s: %s\n' "$label" "$rc" "$(run_reason "$modes_logs" "$sizes")"
}
mode "agent-icon" "$agent" --reset-log --log-level=5 agent-icon
mode "service-nosvc" "$agent" service-nosvc
mode "okt-inventory-mode" "$agent" okt-inventory-mode
mode "(service)" "$agent"
# A program started by hand as a service: the launcher reads its full exit code from the exit
# record it leaves (a Linux status keeps only the low byte); 1063: no service control manager
# started it.
sizes=$(log_sizes "$modes_logs")
set +e
code=$("$launch" "$agent" 2>>"$logs/run-modes.out")
set -e
printf '  %-20s %s: %s\n' "(service) by launch" "${code:-no exit code}" "$(run_reason "$modes_logs" "$sizes")"

# The agent as a service of this machine's service control manager, with a test communication
# node on loopback playing the management server: it accepts the registration and hands out
# the machine's identity (a GUID and a token), serves the configuration profile and hands out
# one pending task for the inventory product, which a module library installed beside the agent
# runs. Installed with a configuration naming the node, started, the task awaited until its
# completed status reaches the node, given a user logon, stopped.
manager="$build/Platform/Outside/ServiceControl/servicemanager"
sc="$build/Platform/Outside/ServiceControl/servicecontrol"
node="$build/Platform/Outside/TestServer/OrvenaTestServer"
service="Orvena Agent OCORE Service"
root="$build/platform-root"
rm -rf "$root"
mkdir -p "$root/node" "$root/machine"
export PLATFORM_ROOT="$root"
log="$root/drive_c/ProgramData/Orvena/Agent/Logs/Orvena.Agent.log"
steps="$root/steps.log"
# Every program of this machine runs ten times faster: the agent's start-up polls and retries
# (5 s, 2 s) pass in a moment.
echo 10 >"$root/machine/clockspeed"
# The manager's 30 s for a started program to connect would be 3 s of real time at that speed:
# give a busy machine the 30 real seconds.
"$manager" --connect-wait=300 --control-wait=300 >"$root/servicemanager.out" 2>&1 &
manager_pid=$!
# The node reads its script again for every request: it starts with an empty one, and the full
# script, whose answers name the node's port, is written once that port is known.
echo '{"rules": []}' >"$root/node/script.json"
"$node" --script "$root/node/script.json" --record "$root/node/requests.jsonl" \
  --port-file "$root/node/port" >"$root/node/out.txt" 2>&1 &
node_pid=$!
# A step that fails leaves no agent, manager or node running.
trap 'timeout 30 "$sc" shutdown >/dev/null 2>&1; kill "$manager_pid" "$node_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$root/node/port" ] && [ -S "$root/services/manager.sock" ] && break; sleep 0.1; done
[ -s "$root/node/port" ] || fail "$root/node/out.txt" "the test node did not start"
[ -S "$root/services/manager.sock" ] || fail "$root/servicemanager.out" "the service control manager did not start"
port=$(cat "$root/node/port")
url="http://127.0.0.1:$port/node"
# The machine's identity as the server hands it out at registration.
guid=3F6C2B9E-7A41-4D0C-9E25-81B7A0C4D512
token=demo-token-5c1e9b2a47d0
# Profile 1 as the server keeps it: the node to talk to, the inventory product enabled.
profile=$(printf '{"communication":{"configurationUpdatePeriod":720,"downloadsMaxAge":10080,"port":5000,"registerPeriod":5,"serverAddress":["%s"]},"okt":{"flag":true,"list1":[],"list2":[],"list3":[],"list4":[]},"profileId":1}' "$url")
# One pending task: action 1001 of product 1 (the inventory), request 41, due at once.
task='{"type":32027,"value":1,"status":0,"data":{"requestId":41,"productCode":1,"actionCode":1001,"taskName":"demo task","parameters":{"Path":"C:\\Temp\\Tasks"},"schedule":{"period":0}}}'
python3 - "$profile" "$task" "$guid" "$token" >"$root/node/script.json.new" <<'PY'
import json, sys
profile, task, guid, token = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
disposition = ('attachment; filename=profile.json; size=%d; modification-date="Wed, 12 Feb 2025 16:29:51 GMT"'
               % len(profile.encode()))
message = "/node/CommunicationNodeV2/processMessage"
print(json.dumps({"rules": [
    {"method": "POST", "path": "/node/CommunicationNodeV2/register", "status": 200,
     "headers": [["Content-Type", "application/json"]],
     "body": json.dumps({"status": True, "guid": guid, "token": token})},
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
echo "as \"$service\" of the machine's service control manager, node on 127.0.0.1:$port (root: $root):"
"$sc" create "$service" "\"$agent\"" demand >>"$steps" 2>&1 || fail "$steps" "installing the service"
# Its start is judged by what the agent logs: the manager's answer only says whether it
# reported running within the manager's wait.
"$sc" start "$service" --log-level=7 >>"$steps" 2>&1 || true
started=no
for _ in $(seq 600); do
  if grep -q "OCORE Agent started" "$log" 2>/dev/null; then started=yes; break; fi
  "$sc" query "$service" | grep -q 'state=STOPPED' && break
  sleep 0.1
done
[ "$started" = yes ] || fail "$log" "the agent did not log \"OCORE Agent started\""
registers=$(grep -c '"/node/CommunicationNodeV2/register"' "$root/node/requests.jsonl" || true)
echo "  start      \"OCORE Agent started\" after $registers registration(s) at the node"

# What the node received: the task's statuses, and the agent id each process message carried.
node_messages() {
  python3 - "$root/node/requests.jsonl" "$1" <<'PY'
import json, sys
path, what = sys.argv[1], sys.argv[2]
statuses, ids = [], []
for line in open(path):
    record = json.loads(line)
    if record.get("target") != "/node/CommunicationNodeV2/processMessage":
        continue
    body = json.loads(record.get("body") or "{}")
    ids.append(body.get("agentId"))
    if str(body.get("actionCode")) == "32027" and str(body.get("productCode")) != "0":
        statuses.append(body)
if what == "statuses":
    for body in statuses:
        print(body.get("value"))
elif what == "status-codes":
    for body in statuses:
        try:
            print(json.loads(body.get("value")).get("status"))
        except (TypeError, ValueError, AttributeError):
            print("?")
else:
    carried = sum(1 for agent_id in ids if agent_id and agent_id.upper() == what.upper())
    print(f"{carried} of {len(ids)}")
PY
}
for _ in $(seq 600); do
  [ -n "$(node_messages statuses 2>/dev/null)" ] && break
  sleep 0.1
done
# The GUID as the agent stored it: the default value of its key in the machine's registry
# (32-bit view), a UTF-16 text.
stored_guid=$(python3 - "$root/registry/registry.sqlite3" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
key = 0
path = ["HKEY_LOCAL_MACHINE", "SOFTWARE", "WOW6432Node", "Orvena", "Ruraz9", "GUID"]
for name in path:
    row = db.execute("SELECT id FROM keys WHERE parent = ? AND folded = ?", (key, name.upper())).fetchone()
    if row is None:
        sys.exit(0)
    key = row[0]
row = db.execute("SELECT data FROM reg_values WHERE key_id = ? AND folded = ''", (key,)).fetchone()
if row:
    print(bytes(row[0]).decode("utf-16-le").rstrip("\0"))
PY
) || true
[ -n "$stored_guid" ] || fail "$log" "the agent stored no GUID"
echo "  identity   the node handed out GUID $guid and a token; the agent stored GUID $stored_guid;" \
  "$(node_messages "$stored_guid") process messages carried it as \"agentId\""
record=$(tail -n 1 "$root/outside/$module.calls.jsonl" 2>/dev/null || true)
[ -n "$record" ] || fail "$log" "the module did not run the task"
echo "  task       request 41, action 1001 of the inventory product; the module's record:"
echo "             $(echo "$record" | cut -c1-160)"
codes=$(node_messages status-codes | tr '\n' ' ')
case " $codes" in *" 2 "*) ;; *) fail "$log" "the task's completed status (2) did not reach the node" ;; esac
echo "  status     the node received the task's status: $(node_messages statuses | tail -n 1) (2: completed)"
"$sc" session logon 2 >>"$steps" 2>&1 || fail "$steps" "the user logon"
echo "  logon      session 2: $(tail -n 1 "$steps")"
"$sc" stop "$service" --wait >>"$steps" 2>&1 || fail "$steps" "stopping the service"
final=$("$sc" query "$service" 2>&1 || true)
echo "$final" >>"$steps"
"$sc" shutdown >>"$steps" 2>&1 || true
wait "$manager_pid" 2>/dev/null || true
kill "$node_pid" 2>/dev/null || true
wait "$node_pid" 2>/dev/null || true
trap - EXIT
case "$final" in *state=STOPPED*) ;; *) fail "$steps" "the service did not stop" ;; esac
echo "  stop       the manager's final state: $final"
echo "  records    agent log $log"
echo "             node requests $root/node/requests.jsonl; status reports $root/services/status.jsonl"
echo "             module record $root/outside/$module.calls.jsonl; control answers $steps"

# The orchestrator on a machine of its own: KVDeploy.exe deploys a signed package through its
# sandbox, the simulated boot runs its post-boot launch; full exit codes through the launcher.
echo
bash "$top/scripts/kvdeploy-demo.sh" "$build"
