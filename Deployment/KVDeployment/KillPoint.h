#pragma once
// A test hook, and nothing else: the crash tests of a deployment across a reboot end the
// orchestrator at a chosen step, as a power cut or a SIGKILL would, and check that the next
// boot carries on. The environment variable KVDEPLOY_TEST_KILL_POINT names the step ("<step>"
// for its first pass, "<step>:<n>" for its n-th); unset, a pass costs one environment lookup at
// the first call and nothing after.
//
// Steps: "r2-append" (before a record is appended to the status queue file),
// "post-boot-tasks-rename" (the task file written and flushed, not yet renamed),
// "post-boot-final-report" (the post-boot tasks done, before their relaunch task is handed on
// or removed).
namespace KVDeployment {

void KillPoint(const wchar_t* step);

}  // namespace KVDeployment
