#pragma once
// Process-wide constants of the orchestrator that outlive every component that reads them.
#include <cstdint>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Lazy.h"
#include "NativeFramework/KVCore/KVCore/Version.h"

namespace KVCore {

// The scheduled-task name format of a deployment's online status retry ("%s" takes the
// deployment id in the "D" form). The package deployer's list of a deployment's task names
// holds this same text as its fifth entry.
extern const wchar_t kOnlineStatusRetryJobNameFormat[];

// The task names a run launched for the online status retry makes redundant: only its own.
extern const wchar_t* const OnlineStatusRetryJobNames[1];

// The UTF-8 byte-order mark: EF BB BF.
extern const std::vector<std::uint8_t> Utf8ByteOrderMark;

// The default user-agent text of the HTTP download, computed on the first read (see
// httpDownload::MakeDefaultUserAgent).
extern CLazyT<std::wstring> DefaultUserAgent;

}  // namespace KVCore

namespace httpDownload {

// A new default user-agent text, owned by the caller:
//   <program>[/<version>] (<W|S>; <major>.<minor>.<build>; <architecture>; <thread locale>; <system locale>)
// <program> is the executable's file name cut before its last "."; the version is that of the
// executable's version resource, left out when it has none. W for a workstation, S for any
// other product type. Failures (the operating-system version cannot be read) pass to the caller.
std::wstring* MakeDefaultUserAgent();

// The program part of the text: the file name of `executablePath` cut before its last ".".
std::wstring UserAgentProductName(const std::wstring& executablePath);

}  // namespace httpDownload
