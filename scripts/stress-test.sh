#!/usr/bin/env bash
# Runs the test suite on a busy machine, to find tests that only pass on an idle one.
#
#   scripts/stress-test.sh [rounds] [-R regex] [--load factor] [--whole] [--no-load]
#
# Builds like scripts/test.sh (sanitizers on), starts `stress-ng --cpu <factor x $(nproc)>`
# (factor 3 by default: the load the suite must pass under) and runs the suite (or the tests
# matching -R) `rounds` times (default 3) at full parallelism, one test per process as CI does.
# The tests' waits are scaled by ORV_TEST_WAIT_SCALE as in scripts/test.sh. --whole instead
# runs every GoogleTest program whole, once each, with --gtest_shuffle --gtest_repeat=2:
# process-wide state that one test leaves behind shows up there. --no-load leaves the machine's load as it is. Prints each failed test with how often it
# failed; exits 1 when any failed. Logs go to <build>/stress (rounds) or <build>/stress-whole, so
# a whole run and rounds can run side by side.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

rounds=3
regex=""
whole=0
load=1
factor=3
while [ $# -gt 0 ]; do
  case "$1" in
    -R) regex="$2"; shift 2 ;;
    --whole) whole=1; shift ;;
    --no-load) load=0; shift ;;
    --load) factor="$2"; shift 2 ;;
    [0-9]*) rounds="$1"; shift ;;
    *) echo "usage: $0 [rounds] [-R regex] [--load factor] [--whole] [--no-load]" >&2; exit 2 ;;
  esac
done
case "$factor" in ''|*[!0-9]*|0) echo "--load takes a whole number from 1" >&2; exit 2 ;; esac
export ORV_TEST_WAIT_SCALE="${ORV_TEST_WAIT_SCALE:-3}"

build=$(bash "$top/scripts/build-asan.sh" stress-ng)
source "$top/scripts/sanitizer-env.sh"
jobs=$(nproc)
results="$build/stress"
[ "$whole" -eq 1 ] && results="$build/stress-whole"
rm -rf "$results"
mkdir -p "$results"

stressor=""
stop_load() { [ -n "$stressor" ] && kill "$stressor" 2>/dev/null && wait "$stressor" 2>/dev/null; stressor=""; }
trap stop_load EXIT
if [ "$load" -eq 1 ]; then
  stress-ng --cpu "$(( factor * jobs ))" --quiet >/dev/null 2>&1 &
  stressor=$!
  echo "Load: stress-ng --cpu $(( factor * jobs )); waits scaled by $ORV_TEST_WAIT_SCALE"
fi

display=()
command -v xvfb-run >/dev/null 2>&1 && display=(xvfb-run -a -s "-screen 0 1024x768x24")

cd "$build"
failed=0
if [ "$whole" -eq 0 ]; then
  selection=()
  [ -n "$regex" ] && selection=(-R "$regex")
  for round in $(seq 1 "$rounds"); do
    started=$(date +%s)
    set +e
    "${display[@]}" ctest --parallel "$jobs" --timeout 900 "${selection[@]}" \
      --output-junit "$results/round-$round.xml" >"$results/round-$round.log" 2>&1
    set -e
    summary=$(grep -E "tests passed, [0-9]+ tests failed out of" "$results/round-$round.log" || echo "no summary")
    echo "Round $round: $summary ($(( $(date +%s) - started )) s, load $(cut -d' ' -f1-3 /proc/loadavg))"
  done
  # Failed tests of every round, counted.
  python3 - "$results" "$rounds" <<'EOF' || failed=1
import collections, glob, sys, xml.etree.ElementTree as ET
counts = collections.Counter()
for report in sorted(glob.glob(f"{sys.argv[1]}/round-*.xml")):
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            counts[case.get("name")] += 1
for name, times in counts.most_common():
    print(f"  FAILED {times} of {sys.argv[2]}: {name}")
print("No test failed." if not counts else f"{len(counts)} tests failed at least once; logs in {sys.argv[1]}")
sys.exit(1 if counts else 0)
EOF
else
  # Every GoogleTest program (each discovered test names its program and its folder), run whole.
  python3 - > "$results/programs.txt" <<'EOF'
import json, subprocess
tests = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], capture_output=True, text=True, check=True).stdout)["tests"]
seen = {}
for test in tests:
    command = test.get("command") or []
    if not any(a.startswith("--gtest_filter=") for a in command):
        continue
    folder = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    seen.setdefault(command[0], folder)
for program, folder in sorted(seen.items()):
    print(f"{program}\t{folder}")
EOF
  [ -n "$regex" ] && { grep -E "$regex" "$results/programs.txt" > "$results/selected.txt" || true; mv "$results/selected.txt" "$results/programs.txt"; }
  echo "$(wc -l < "$results/programs.txt") programs, each whole with --gtest_shuffle --gtest_repeat=2"
  run_whole() {
    local program="$1" folder="$2" name
    name=$(basename "$program")
    if (cd "$folder" && "${display[@]}" "$program" --gtest_shuffle --gtest_repeat=2 --gtest_brief=1) \
      >"$results/$name.log" 2>&1; then
      echo "  passed $name"
    else
      echo "  FAILED $name (log: $results/$name.log)"
      grep -E "^\[  FAILED  \] [A-Za-z]" "$results/$name.log" | sort -u | sed 's/^/    /' || true
    fi >>"$results/whole.txt"
  }
  : >"$results/whole.txt"
  limit=$(( jobs + load ))  # the load generator is a job of this shell too
  while IFS=$'\t' read -r program folder; do
    while [ "$(jobs -rp | wc -l)" -ge "$limit" ]; do wait -n || true; done
    run_whole "$program" "$folder" &
  done <"$results/programs.txt"
  while [ "$(jobs -rp | wc -l)" -gt "$load" ]; do wait -n || true; done
  cat "$results/whole.txt"
  grep -q "FAILED" "$results/whole.txt" && failed=1
fi
exit "$failed"
