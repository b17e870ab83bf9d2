// ZIP files as deployment packages arrive: any bytes. Opening, listing and reading every entry
// must end in a framework exception or in the entry's data, never in a crash; an update of an
// archive that opened must write one that opens again and reads every entry that read before
// byte for byte.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "Platform/TestSupport/TestSupport.h"

using KVCore::IO::Compression::CZipArchive;
using KVCore::IO::Compression::ZipArchiveMode;

namespace {

std::string ReadAll(KVCore::IO::Compression::CZipArchiveEntry& entry) {
    std::string data;
    std::vector<char> buffer(4096);
    while (const std::uint32_t n = entry.GetStream().Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) {
        data.append(buffer.data(), n);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const auto path = root.Path() / "drive_c" / "fuzz.zip";
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    // What reads in full before the update must read the same after it.
    std::map<std::wstring, std::string> read;
    bool opened = false;
    try {
        CZipArchive archive(L"C:\\fuzz.zip", ZipArchiveMode::Read);
        opened = true;
        for (const auto& name : archive.GetEntryNames()) {
            try {
                auto entry = archive.GetEntry(name);
                if (!entry) std::abort();  // a listed name must be found
                read[name] = ReadAll(*entry);
            } catch (const KVCore::CException&) {
            }
        }
    } catch (const KVCore::CException&) {
    }
    if (!opened) return 0;

    bool written = false;
    try {
        CZipArchive archive(L"C:\\fuzz.zip", ZipArchiveMode::Update);
        archive.AddEntry(L"fuzz-added.txt", "added", 5, true);
        archive.Commit();
        written = true;
    } catch (const KVCore::CException&) {
    }
    if (!written) return 0;
    try {
        CZipArchive archive(L"C:\\fuzz.zip", ZipArchiveMode::Read);
        auto added = archive.GetEntry(L"fuzz-added.txt");
        if (!added || ReadAll(*added) != "added") std::abort();
        for (const auto& [name, data] : read) {
            auto entry = archive.GetEntry(name);
            if (!entry || ReadAll(*entry) != data) std::abort();
        }
    } catch (const KVCore::CException&) {
        std::abort();  // what the writer wrote must open and read again
    }
    return 0;
}
