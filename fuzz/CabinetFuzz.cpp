// Cabinets as packages and downloads carry them, taken apart by the cabinet iterator through
// the extractor: any cabinet must be read or refused without a crash, and nothing it holds may
// land outside the folder it is extracted into.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Lib/Cab/Cab.h"
#include "Platform/TestSupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    const auto drive = root.Path() / "drive_c";
    Orvena::Testing::WriteFile(drive / "in.cab", std::string(reinterpret_cast<const char*>(data), size));
    cab::ExtractFilesFromCab(L"C:\\in.cab", L"", L"C:\\out");
    cab::ExtractFilesFromCab(L"C:\\in.cab", L"a.txt", L"C:\\one");
    for (const auto& entry : std::filesystem::directory_iterator(drive)) {
        const std::string name = entry.path().filename().string();
        if (name != "in.cab" && name != "out" && name != "one" && name != "Windows" && name != "ProgramData") std::abort();
    }
    std::filesystem::remove_all(drive / "out");
    std::filesystem::remove_all(drive / "one");
    return 0;
}
