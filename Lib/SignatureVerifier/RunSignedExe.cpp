/*
 * Starts an executable only after its signature has been accepted. The file is opened first and
 * kept open through both the check and CreateProcessW, so the two refer to the same contents; a
 * verdict other than GoodDigest ends in an exception. The new process is not waited for: its
 * handle goes to the caller or is closed.
 */
#include "Lib/SignatureVerifier/RunSignedExe.h"

#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/LastError.h"

namespace SignatureVerifier {

using authenticode::VerificationResult;
using KVCore::CInvalidOperationException;

// processHandle may be null. Otherwise it must point to null or to an open handle, which is closed
// and replaced once the new process has started.
void RunSignedExe(KVCore::CTextRef executablePath, KVCore::CTextRef parameters, authenticode::NameList subjects,
                  authenticode::NameList issuers, Platform::HANDLE* processHandle) {
    const std::wstring path = executablePath.String();
    KV_TRACE(KVCore::Diagnostics::TraceSources::CoreSecurity(), KVCore::Diagnostics::TraceEventKind::Verbose,
             L"RunSignedExe exe: (%s) params (%s); handle: %s, silent: %s", path, parameters.String(),
             std::wstring(processHandle != nullptr ? L"yes" : L"null"), std::wstring(L"true"));
    if (!KVCore::IO::CFile::Exists(path)) KV_THROW(CInvalidOperationException, L"RunSignedExe error executable does not exist");

    // Held until the process has started: nobody can replace the file between the check and
    // the start (others may only read it meanwhile).
    KVCore::IO::CFileStream held(path, Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);

    VerificationResult verdict = VerificationResult::NoTrustedSignature;
    // Without names, any publisher the system trusts will do; IsSignedByOneOf would turn down
    // every file if given two empty lists. The answer here is only yes or no, so a file that
    // cannot be examined is reported as unsigned.
    if (subjects.empty() && issuers.empty()) {
        verdict = authenticode::IsSignedByOSTrustedSigner(path) ? VerificationResult::GoodDigest
                                                                : VerificationResult::NoTrustedSignature;
    } else {
        verdict = authenticode::IsSignedByOneOf(path, subjects, issuers);
    }
    switch (verdict) {
        case VerificationResult::GoodDigest: break;
        case VerificationResult::NoTrustedSignature:
            KV_THROW(CInvalidOperationException, L"RunSignedExe error executable file is unsigned");
        case VerificationResult::BadDigest:
            KV_THROW(CInvalidOperationException, L"RunSignedExe error executable file is corrupt");
        case VerificationResult::InvalidFile:
            KV_THROW(CInvalidOperationException, L"RunSignedExe error executable file cannot be examined");
    }

    // The quotes keep a path with spaces together as the program's first argument.
    const std::wstring command = L"\"" + path + L"\" " + parameters.String();
    // CreateProcessW may write into its command line, so it gets a modifiable, zero-terminated
    // copy.
    std::vector<wchar_t> commandLine(command.begin(), command.end());
    commandLine.push_back(L'\0');
    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Platform::PROCESS_INFORMATION process{};
    if (!Platform::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, 0, Platform::CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &process)) {
        KV_THROW(KVWin32::CWin32Exception, Platform::GetLastError(), L"RunSignedExe error CreateProcess failed",
                 std::vector<std::wstring>{path});
    }
    // The thread handle is not needed, and closing it does not affect the running process.
    Platform::CloseHandle(process.hThread);
    // Reached only after a successful start, so an exception leaves the caller's earlier handle
    // open and unchanged.
    if (processHandle != nullptr) {
        if (*processHandle != nullptr) Platform::CloseHandle(*processHandle);
        *processHandle = process.hProcess;
    } else {
        Platform::CloseHandle(process.hProcess);
    }
}

}  // namespace SignatureVerifier
