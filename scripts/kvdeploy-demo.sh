#!/usr/bin/env bash
# KVDeploy.exe deploying a signed package on a fresh machine, under the stand-ins of the
# outside programs (deployer core, status handler, reboot tool, task service), and the
# deployment going on after a simulated reboot. Full exit codes come through the launcher.
#
#   scripts/kvdeploy-demo.sh <build folder>      (scripts/run.sh calls it with its build)
#
# The machine is a platform root under the build folder. A demo certificate authority, made
# here with openssl, is trusted in the machine's Root store (certstore add Root); it signs the
# package and the support programs the package carries. It prints a few lines: each step, its
# outcome and the evidence, and where the logs lie; a step that fails prints the end of its log
# and ends the script with status 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: kvdeploy-demo.sh <build folder>}" && pwd)

root="$build/platform-root-kvdeploy"
rm -rf "$root"
mkdir -p "$root"
export PLATFORM_ROOT="$root"
# Every Windows process has these; custom actions find the command interpreter by them.
export COMSPEC='C:\Windows\System32\cmd.exe' windir='C:\Windows'
drive="$root/drive_c"
work="$root/demo"
mkdir -p "$work/parts/deployment" "$work/parts/supportFiles" "$work/parts/vendorPatches" "$drive/Staging" \
  "$drive/Windows/System32" "$root/outside"

launch="$build/Platform/Outside/Launcher/launch"
taskscheduler="$build/Platform/Outside/TaskSchedulerTool/taskscheduler"
signing="$top/Platform/Outside/CodeSigning/code_signing.py"
certstore="$build/Platform/Outside/CertStoreTool/certstore"
demo_log="$work/demo.log"

# fail <log file> <what failed>: the step's outcome, the end of its log, and the script ends.
fail() {
  echo "FAILED: $2"
  echo "-- last lines of $1:"
  tail -n 25 "$1" 2>/dev/null | cut -c1-300 || echo "(no log)"
  exit 1
}

echo "== KVDeploy.exe (root: $root, the demo's output: $demo_log)"
# Certificates: a demo root, the package signer and the support programs' publisher.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/CN=Orvena Demo Root" -days 30
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' >codesigning.ext
  for leaf in "signer:Package Signer" "publisher:Orvena Deployment Publisher"; do
    name=${leaf%%:*}
    openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=${leaf#*:}"
    openssl x509 -req -in "$name.csr" -CA root.pem -CAkey root.key -CAcreateserial -days 2 \
      -extfile codesigning.ext -out "$name.pem"
  done
) >>"$demo_log" 2>&1 || fail "$demo_log" "making the demo certificates"
# The machine trusts the demo root as an administrator makes a machine trust a private CA.
trusted=$("$certstore" add Root "$work/root.pem" 2>>"$demo_log") || fail "$demo_log" "certstore add Root root.pem"
echo "$trusted" >>"$demo_log"
echo "  trust      certstore add Root root.pem: \"$(echo "$trusted" | cut -f3)\" ($(echo "$trusted" | cut -f2))" \
  "in LocalMachine\\Root"

# The package: two patches, the deployer core, signed support programs, a reboot after deployment.
deployment_id=6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50
patch_a=6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8
patch_b=0a0b0c0d-0e0f-4011-9213-141516171819
parts="$work/parts"
cat >"$parts/externalIdentifiers.xml" <<EOF
<externalIdentifiers><deployment id='$deployment_id'/><machine id='7'/><deployerCore version='7.3.120.4'/></externalIdentifiers>
EOF
cat >"$parts/machineManifest.xml" <<EOF
<machineManifest machineName='HOST01'><patchesToDeploy><patch uid='$patch_a' regionId='1033'/><patch uid='$patch_b' regionId='1033'/></patchesToDeploy></machineManifest>
EOF
cat >"$parts/patchSpecifiers.xml" <<EOF
<patchSpecifiers><patch patchId='$patch_a' regionId='1033' statusId='101'/><patch patchId='$patch_b' regionId='1033' statusId='102'/></patchSpecifiers>
EOF
echo "<coreDeploymentOptions><simpleCoreOptions/></coreDeploymentOptions>" >"$parts/coreDeploymentOptions.xml"
cat >"$parts/nonCoreDeploymentOptions.xml" <<'EOF'
<nonCoreDeploymentOptions><simpleNonCoreOptions offlineStatusHandlerPath='Offline.dll' postDeployRebootOption='1' taskFolderPath='Orvena\Deployments'/><compositeNonCoreOptions><customActions><customAction trigger='1' commandString='echo before deployment&gt; custom-action.txt'/><customAction trigger='5' commandString='echo after the reboot&gt;&gt; custom-action.txt'/></customActions><postDeploymentVorlenta><params dialogTitleText='Updates'/></postDeploymentVorlenta></compositeNonCoreOptions></nonCoreDeploymentOptions>
EOF
for part in deployActions.obf patchDeployments.obf urls.obf; do echo "$part" >"$parts/deployment/$part"; done
echo "<languages/>" >"$parts/deployment/languages.xml"
echo "<vendorCertificates/>" >"$parts/deployment/vendorCertificates.xml"
cp "$build/Platform/Outside/DeployerCore/DeployerCore/KVDeployerCore.dll" "$parts/deployment/"
echo "vendor file of patch A" >"$parts/vendorPatches/${patch_a}_1033.msp"
echo "vendor file of patch B" >"$parts/vendorPatches/${patch_b}_1033.msp"
{
  for tool in Vorlenta RZ4; do
    python3 "$signing" sign-elf --in "$build/Platform/Outside/Tools/tools/$tool.exe" \
      --out "$parts/supportFiles/$tool.exe" --certificate "$work/publisher.pem" --key "$work/publisher.key"
  done
  cp "$parts/supportFiles/Vorlenta.exe" "$parts/supportFiles/Vorlenta64.exe"
  python3 "$signing" pe --out "$work/plain.dll"
  osslsigncode sign -certs "$work/publisher.pem" -key "$work/publisher.key" -h sha256 -in "$work/plain.dll" \
    -out "$parts/supportFiles/7z.dll"
  echo "{\"certificate\": \"$work/signer.pem\", \"key\": \"$work/signer.key\"}" >"$work/recipe.json"
  python3 "$top/Platform/Outside/PackageMaker/package_maker.py" make --parts "$parts" --recipe "$work/recipe.json" \
    --out "$drive/Staging/p.zip"
} >>"$demo_log" 2>&1 || fail "$demo_log" "making the signed package"

# What the stand-ins answer: the core deploys A (a reboot pending) and B (done).
cat >"$root/outside/KVDeployerCore.dll.json" <<EOF
{"interfaces": ["IDeployer2", "IDeployer3", "IDeployerDownloadInformation"],
 "patchResults": {"$patch_a": {"cookedResult": 6}, "$patch_b": {"cookedResult": 5}},
 "downloads": [{"patchId": "$patch_a", "fileName": "${patch_a}_1033.msp", "url": "http://127.0.0.1:9/a", "languageId": 1033},
               {"patchId": "$patch_b", "fileName": "${patch_b}_1033.msp", "url": "http://127.0.0.1:9/b", "languageId": 1033}]}
EOF
cp "$build/Platform/Windows/Process/CommandInterpreter/cmd" "$drive/Windows/System32/cmd.exe"
cp "$build/Deployment/KVDeploy/KVDeploy.exe" "$drive/Staging/"
cp "$build/Platform/Outside/StatusHandler/libraries/StatusHandler.so" "$drive/Staging/Offline.dll"
echo "  package    C:\\Staging\\p.zip: two patches, the deployer core, signed support programs, signed by" \
  "\"Package Signer\"; staged: $(cd "$drive/Staging" && ls | tr '\n' ' ')"

# The first launch: KVDeploy.exe makes its sandbox, relaunches its copy there, deploys both
# patches, reports, asks for a reboot and ends with 3010.
kvlog="$drive/KV/Logs/KVDeploy.log"
first=$("$launch" "$drive/Staging/KVDeploy.exe" 'package=C:\Staging\p.zip' 'baseDir=C:\KV' 2>>"$demo_log") || true
echo "$first" >>"$demo_log"
case "$first" in
  "Exit code: 3010 "*) ;;
  *) fail "$kvlog" "KVDeploy.exe's first launch did not end with 3010 (${first:-no exit code})" ;;
esac
sandbox=$(ls -d "$drive/KV/Installation/InstallationSandbox#"* | head -1)
[ -f "$root/boot/reboot-requested" ] || fail "$kvlog" "KVDeploy.exe asked for no reboot"
sandbox_name=$(basename "$sandbox")
tasks=$("$taskscheduler" list 2>>"$demo_log" | cut -f2 | tr '\n' ' ')
echo "  deploy     KVDeploy.exe package=C:\\Staging\\p.zip baseDir=C:\\KV: $first"
echo "             sandbox C:\\KV\\Installation\\$sandbox_name; a reboot requested; scheduled: ${tasks% }"

# The reboot: the simulated boot carries out the request and starts the post-boot launch, which
# goes on in the sandbox and reports "Finished".
boot=$("$taskscheduler" boot --wait 2>>"$demo_log") || fail "$demo_log" "taskscheduler boot --wait"
echo "$boot" >>"$demo_log"
post=$(echo "$boot" | sed -n 's/^started \(.*\) pid=[0-9]* exit=\([0-9]*\)$/\1 ended with \2/p' | tr '\n' ';')
[ -n "$post" ] || fail "$demo_log" "the simulated boot started no post-boot launch"
echo "  reboot     taskscheduler boot --wait: the reboot carried out, tasks left: $("$taskscheduler" list | wc -l)"
echo "             post-boot launch ${post%;}"

reports=$(python3 - "$root/outside/Offline.dll.calls.jsonl" <<'EOF'
import json, sys
# The states' numbers as the handler receives them.
machine = {1: "Failed", 10: "Canceled", 34: "VorlentaPending", 35: "ExternalRebootRequested", 36: "Rebooted",
           37: "DownloadingFiles", 41: "FileDownloadsComplete", 42: "FileDownloadsFailed", 43: "Installing",
           99: "Finished"}
patch = {1: "Failed", 4: "Executing", 5: "Executed", 6: "PendingReboot", 10: "Canceled", 38: "FileDownloading",
         39: "FileDownloadFailed", 40: "FileDownloadCompleted", 99: "Finished", 100: "Uninstalled"}
reports = []
for line in open(sys.argv[1]):
    call = json.loads(line)
    fields = call.get("fields")
    if not fields:
        continue
    if "statusId" in fields:
        text = "patch %s %s" % (fields["statusId"], patch.get(fields["state"], fields["state"]))
    else:
        text = "machine %s" % machine.get(fields["state"], fields["state"])
    reports.append(text + (" (final)" if fields["isFinal"] else ""))
print(", ".join(reports))
EOF
) || fail "$kvlog" "reading the status handler's reports"
case "$reports" in
  *"machine Finished (final)") ;;
  *) fail "$kvlog" "the status handler's final report is not \"Finished\" ($reports)" ;;
esac
echo "  reports    the status handler received: $reports" | fold -s -w 110 | sed '2,$s/^/             /'
echo "  actions    the custom actions wrote: $(tr '\n' '|' <"$sandbox/custom-action.txt")"
echo "  records    C:\\KV\\Logs\\KVDeploy.log: $kvlog"
echo "             status handler calls: $root/outside/Offline.dll.calls.jsonl"
