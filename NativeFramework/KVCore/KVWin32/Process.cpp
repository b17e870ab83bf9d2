/*
 * Starts a program through CreateProcessW and, in Run, waits for its end and returns its exit
 * code. Run builds on Start, takes over the two handles it returns and turns the time-out into the
 * wait limit with WaitMilliseconds. Failures leave as exceptions, so a returned exit code comes
 * from a process that has ended.
 */
#include "NativeFramework/KVCore/KVWin32/Process.h"

#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVWin32/Handle.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Process/Synchronization.h"

namespace KVWin32 {

Platform::PROCESS_INFORMATION CProcess::Start(const wchar_t* applicationName, const wchar_t* commandLine,
                                              const wchar_t* currentDirectory) {
    Platform::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = Platform::STARTF_USESHOWWINDOW;
    startup.wShowWindow = Platform::SW_SHOWNORMAL;

    std::wstring line = commandLine != nullptr ? commandLine : L"";
    const std::wstring application = applicationName != nullptr ? applicationName : L"";
    // The comparison is exact, including case, and a line that already starts with a quote is left
    // alone. For the application C:\My App\a.exe, the line C:\My App\a.exe /q becomes "C:\My
    // App\a.exe" /q.
    if (!application.empty() && !line.empty() && line.compare(0, application.size(), application) == 0 &&
        line.front() != L'"') {
        line = L"\"" + application + L"\"" + line.substr(application.size());
    }
    // The platform may write into the command line, so it gets a buffer of its own.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    // CreateProcessW needs a terminated string, and the range copied from the line does not
    // include its zero.
    buffer.push_back(L'\0');

    Platform::PROCESS_INFORMATION information{};
    if (!Platform::CreateProcessW(applicationName, commandLine != nullptr ? buffer.data() : nullptr, nullptr, nullptr,
                                  0, Platform::CREATE_NO_WINDOW | Platform::CREATE_UNICODE_ENVIRONMENT, nullptr,
                                  currentDirectory, &startup, &information)) {
        // Read first, because building the inserts allocates memory and could change the last
        // error.
        const DWORD error = Platform::GetLastError();
        std::vector<std::wstring> inserts;
        if (applicationName != nullptr) inserts.emplace_back(applicationName);
        KV_THROW(CWin32Exception, error, L"Failed to create process", std::move(inserts));
    }
    return information;
}

// Minus one millisecond divides to -1, and the cast makes that 0xFFFFFFFF, the value of INFINITE.
std::uint32_t CProcess::WaitMilliseconds(const KVCore::CTimeSpan& timeout) {
    if (timeout.GetTicks() == 0) return Platform::INFINITE;
    // The infinite span (-1 ms) becomes INFINITE here as well.
    return static_cast<std::uint32_t>(timeout.GetTicks() / KVCore::CTimeSpan::TicksPerMillisecond);
}

std::uint32_t CProcess::Run(const wchar_t* applicationName, const wchar_t* commandLine,
                            const KVCore::CTimeSpan& timeout, const wchar_t* currentDirectory) {
    const Platform::PROCESS_INFORMATION information = Start(applicationName, commandLine, currentDirectory);
    const CHandle process(information.hProcess);
    const CHandle thread(information.hThread);

    const Platform::DWORD waited = Platform::WaitForSingleObject(process.Get(), WaitMilliseconds(timeout));
    if (waited == Platform::WAIT_TIMEOUT) KV_THROW(KVCore::CTimeoutException, nullptr);
    if (waited != Platform::WAIT_OBJECT_0) {
        KV_THROW(CWin32Exception, Platform::GetLastError(), L"Failed waiting for process to exit");
    }
    // Asked only after the wait succeeded: a process still running would report STILL_ACTIVE (259)
    // as its exit code.
    Platform::DWORD exitCode = 0;
    if (!Platform::GetExitCodeProcess(process.Get(), &exitCode)) {
        KV_THROW(CWin32Exception, Platform::GetLastError(), L"Failed to get process exit code");
    }
    return exitCode;
}

}  // namespace KVWin32
