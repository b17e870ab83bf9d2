// The agent's command line: each NUL-separated piece of the input is one argument. The
// options that sleep or pause are left out; everything else must never crash.
#include <cstdint>
#include <string>

#include "CORE/Main/EntryPoint.h"
#include "Platform/TestSupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    ArgumentVector arguments{L"Orvena.Agent.OCOREService"};
    std::wstring current;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            if (current != L"--start-paused" && current != L"--start-delayed") arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<wchar_t>(data[i]);
        }
    }
    ProcessArguments(arguments);
    ProcessConfigurationForUser(arguments);
    return 0;
}
