// Program files whose version the orchestrator reads (vendor installers, tools in a package):
// the bytes become a file of this machine and go through the version-resource calls, which
// must never crash or read outside the file. The command-line splitter gets the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/WideText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const std::filesystem::path file = root.Path() / "drive_c" / "input.exe";
    Orvena::Testing::WriteFile(file, std::string(reinterpret_cast<const char*>(data), size));

    Platform::DWORD handle = 0;
    const Platform::DWORD length = Platform::GetFileVersionInfoSizeW(L"C:\\input.exe", &handle);
    if (length > 0) {
        std::vector<std::uint8_t> block(length);
        if (!Platform::GetFileVersionInfoW(L"C:\\input.exe", handle, length, block.data())) std::abort();
        void* value = nullptr;
        Platform::UINT valueLength = 0;
        if (Platform::VerQueryValueW(block.data(), L"\\", &value, &valueLength)) {
            const auto* begin = block.data();
            const auto* at = static_cast<const std::uint8_t*>(value);
            if (at < begin || at + valueLength > begin + block.size()) std::abort();
        }
    }
    const std::wstring line = Platform::FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    Platform::CommandLineToArgv(line);
    return 0;
}
