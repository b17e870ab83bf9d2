// Inputs shaped to confuse the readers of packages and downloaded programs: each is refused
// with a message that names what is wrong, and nothing is read outside the input or written.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "Platform/TestSupport/PeFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Process/VersionResource.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace {

using KVCore::IO::Compression::CZipArchive;
using KVCore::IO::Compression::ZipArchiveMode;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;

void Put(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Three entries, then a comment that is itself an end record announcing a directory of the
// last entry alone: a reader that takes the comment's record sees one entry, and an update
// through it would write back that one.
std::string ArchiveWithAnEndRecordInItsComment(const std::filesystem::path& file) {
    {
        CZipArchive archive(L"C:\\odd.zip", ZipArchiveMode::Create);
        for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt"}) archive.AddEntry(name, "data", 4, false);
        archive.Commit();
    }
    std::string bytes = ReadFile(file);
    const std::size_t end = bytes.rfind("PK\x05\x06");
    const std::size_t lastHeader = bytes.rfind("PK\x01\x02", end);
    std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    Put(fake, 8, 1, 2);
    Put(fake, 10, 1, 2);
    Put(fake, 12, static_cast<std::uint32_t>(end - lastHeader), 4);
    Put(fake, 16, static_cast<std::uint32_t>(lastHeader), 4);
    Put(bytes, end + 20, static_cast<std::uint32_t>(fake.size()), 2);
    bytes += fake;
    WriteFile(file, bytes);
    return bytes;
}

// The message of what refuses the input; empty when nothing did.
std::wstring RefusalOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const KVCore::CException& e) {
        return e.GetMessage();
    }
    return L"";
}

std::wstring XmlRefusal(const std::string& xml) {
    KVCore::IO::CReadOnlyRefMemoryStream stream(xml.data(), static_cast<std::uint32_t>(xml.size()));
    KVXml::CXmlReader reader(stream);
    return RefusalOf([&] {
        while (reader.Read() != KVXml::XmlNodeType_None) {
        }
    });
}

TEST(OddInputTest, EachIsRefusedWithAMessageOfItsOwn) {
    Orvena::Testing::ScopedPlatformRoot root;
    const auto drive = root.Path() / "drive_c";
    std::filesystem::create_directories(drive);
    struct Case {
        const char* name;
        std::function<std::wstring()> refusal;
        std::wstring message;
    };
    const Case cases[] = {
        // libxml2 fails inside the internal subset, before it hands out the declaration; the
        // refusal reads as that of any other document type declaration.
        {"a document type whose entities fail before the reader reaches it",
         [] { return XmlRefusal("<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>"); },
         XmlRefusal("<!DOCTYPE r><r/>")},
        {"a ZIP archive whose comment holds a second end record",
         [&] {
             const std::string before = ArchiveWithAnEndRecordInItsComment(drive / "odd.zip");
             const std::wstring read = RefusalOf([] { CZipArchive archive(L"C:\\odd.zip", ZipArchiveMode::Read); });
             // An update is refused as it opens, before it could write back a part of the entries.
             const std::wstring update = RefusalOf([] {
                 CZipArchive archive(L"C:\\odd.zip", ZipArchiveMode::Update);
                 archive.AddEntry(L"new.txt", "new", 3, false);
                 archive.Commit();
             });
             EXPECT_EQ(update, read);
             EXPECT_EQ(ReadFile(drive / "odd.zip"), before);
             return read;
         },
         L"Invalid ZIP archive: its comment holds another end of central directory record, so its entries are "
         L"ambiguous"},
        {"a version resource of three bytes, too short for its own header",
         [&] {
             WriteFile(drive / "setup.exe", Orvena::Testing::TinyPe(Orvena::Testing::kRtVersion, std::string("\x5c\x00\x34", 3)));
             Platform::SetLastError(0);
             if (Platform::GetFileVersionInfoSizeW(L"C:\\setup.exe", nullptr) != 0) return std::wstring();
             return KVWin32::GetErrorMessageText(Platform::GetLastError());
         },
         KVWin32::GetErrorMessageText(static_cast<KVWin32::DWORD>(Platform::ERROR_RESOURCE_DATA_NOT_FOUND))},
    };
    EXPECT_EQ(cases[0].message.rfind(L"Document type definitions are not allowed", 0), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.refusal(), c.message);
    }
}

}  // namespace
