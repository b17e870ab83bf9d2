// Encoded data files and opaque package parts as they arrive: any bytes. Reading the header,
// decoding the content and reading a version stamp must end in a framework exception or in
// data, never in a crash or an unbounded allocation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lib/Crypto/BinaryHeader.h"
#include "Lib/Crypto/EncodedData.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "Platform/TestSupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const auto path = root.Path() / "drive_c" / "fuzz.dat";
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    try {
        KVCore::IO::CReadOnlyRefMemoryStream stream(data, static_cast<std::uint32_t>(size));
        KVSerialization::CBinaryHeader::Read(stream);
    } catch (const KVCore::CException&) {
    }
    try {
        auto decoded = crypto::DecodeAndExpand(
            std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(data, static_cast<std::uint32_t>(size)));
        std::vector<std::uint8_t> buffer(65536);
        // A small input may inflate a long way; a few MiB show the decoder's behaviour.
        std::size_t total = 0;
        for (std::uint32_t n = decoded->Read(buffer.data(), 65536); n != 0 && total < (8u << 20);
             n = decoded->Read(buffer.data(), 65536)) {
            total += n;
        }
    } catch (const KVCore::CException&) {
    }
    try {
        KVCore::CVersion version;
        crypto::GetEncodedFileVersion(L"C:\\fuzz.dat", version);
    } catch (const KVCore::CException&) {
    }
    return 0;
}
