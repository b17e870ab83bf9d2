#pragma once
// What the program's entry point owns besides its own steps: the usage text, the initial trace
// log, and moving that log to where the deployment keeps its logs once the sandbox exists.
#include <cstdint>
#include <optional>
#include <string>

namespace KVDeploy {

class CDeployContext;

// Code of a failure that has no code of its own.
inline constexpr std::int32_t kErrorGenericFailure = 14109;

// The usage text on standard output, each line flushed.
void PrintUsage();

// Makes `path` "KVDeploy.log" beside the executable when it is empty, attaches the "KVDeploy"
// file log for it to "KVN.Deploy" and lets every level of that source through.
void StartInitialTraceLog(std::wstring& path);

// Appends the initial log to the permanent one and logs there from now on. When the permanent
// log cannot be written, logging goes on in the sandbox log and the context's log file path
// (with "KVLOGSDIR") follows it; KVCore::CInvalidOperationException when the sandbox log is the
// initial log itself.
void MoveInitialTraceLogsToPermanantLogFile(const std::wstring& initialLogFilePath,
                                            const std::wstring& permanentLogFilePath,
                                            const std::wstring& sandboxLogFilePath, CDeployContext& context);

// Appends the bytes of `source` to `target` (creating the target and its folders), under an
// exclusive lock of the target's first byte; the text of the Win32 failure that stopped it.
std::optional<std::wstring> AppendTraceLogFile(const std::wstring& source, const std::wstring& target);

// The executable's version as "%d.%d[.%d[.%d]]", "unknown" without a version.
std::wstring GetExecutableVersionText();

}  // namespace KVDeploy
