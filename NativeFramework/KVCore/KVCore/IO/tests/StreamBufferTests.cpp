// Zero bytes read or written through an empty buffer, as an empty part or file gives one (an
// empty vector's data pointer may be null), are no error on any stream; asking for bytes with no
// buffer still is.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/DeflateStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;

// Writes an archive with two empty entries, then passes null buffers to a table of streams, and
// last reads the two entries back through the archive.
TEST(StreamBufferTest, ZeroBytesNeedNoBuffer) {
    Orvena::Testing::ScopedPlatformRoot root;
    const std::vector<std::uint8_t> empty;
    {
        // The inner scope ends the writing archive before the same file is opened for reading
        // below.
        Compression::CZipArchive archive(L"C:\\empty.zip", Compression::ZipArchiveMode::Create);
        archive.AddEntry(L"stored", empty.data(), 0, false);
        archive.AddEntry(L"deflated", empty.data(), 0, true);
    }
    Compression::CZipArchive archive(L"C:\\empty.zip", Compression::ZipArchiveMode::Read);

    struct Case {
        const char* name;
        // A factory and not a stream, so that a stream is opened inside its own traced turn of the
        // loop and a failure to open it is reported under its name.
        std::function<std::unique_ptr<CStream>()> open;
        // Chooses the checks: true tries Write, false tries Read and GreedyRead.
        bool writes;
    };
    const Case cases[] = {
        {"read-only memory", [&] { return std::make_unique<CReadOnlyRefMemoryStream>(empty.data(), 0); }, false},
        {"read-write memory", [] { return std::make_unique<CReadWriteMemoryStream>(); }, true},
        {"file",
         [] {
             return std::make_unique<CFileStream>(L"C:\\empty.bin", Platform::GENERIC_READ | Platform::GENERIC_WRITE, 0,
                                                  nullptr, Platform::CREATE_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
         },
         true},
        {"deflate", [] {
             return std::make_unique<Compression::CDeflateStream>(std::make_unique<CReadWriteMemoryStream>(),
                                                                  Compression::CompressionMode::Compress);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = c.open();
        if (c.writes) {
            EXPECT_NO_THROW(stream->Write(nullptr, 0));
            // The count decides: null with 0 bytes passes, null with 1 byte throws.
            EXPECT_THROW(stream->Write(nullptr, 1), CArgumentNullException);
        } else {
            EXPECT_EQ(stream->Read(nullptr, 0), 0u);
            EXPECT_EQ(stream->GreedyRead(nullptr, 0), 0u);
            EXPECT_THROW(stream->Read(nullptr, 1), CArgumentNullException);
        }
    }
    // Read through the archive, an empty entry gives its zero bytes (and passes its CRC check).
    for (const wchar_t* name : {L"stored", L"deflated"}) {
        // Copying character by character narrows the name correctly because both names are plain
        // ASCII.
        SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
        const auto entry = archive.GetEntry(name);
        ASSERT_NE(entry, nullptr);
        // With an uncompressed size of 0 the vector has no elements, so data() may be null in the
        // call below.
        std::vector<std::uint8_t> bytes(entry->GetUncompressedSize());
        EXPECT_EQ(entry->GetStream().GreedyRead(bytes.data(), 0), 0u);
        std::uint8_t extra = 0;
        // Asking for one byte with a real buffer shows that the entry is at its end, which a
        // request for zero bytes cannot show.
        EXPECT_EQ(entry->GetStream().Read(&extra, 1), 0u);
    }
}

}  // namespace
