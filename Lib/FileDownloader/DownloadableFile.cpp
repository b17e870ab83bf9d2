/*
 * Decides whether a file already at its destination can be kept, by finding the version it carries
 * and comparing it with the expected one. DestinationIsCurrent asks GetDestinationVersion, which
 * picks a reader by file extension. For XML text, GetXmlVersionAndDate reads the head of the file,
 * DecodeXmlText turns it into wide characters and FindAttribute searches the result. No version is
 * cached, so each query opens the file again.
 */
#include <algorithm>
#include <cstring>
#include <cwctype>

#include "Lib/Crypto/BinaryHeader.h"
#include "Lib/Crypto/EncodedData.h"
#include "Lib/Crypto/EncodedDataConstants.h"
#include "Lib/FileDownloader/FileDownloader.h"
#include "Lib/Opc/VersionedContainer.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/PEModule.h"
#include "Platform/Windows/Files/FileApi.h"

namespace fileDownloader {

using KVCore::CString;
using KVCore::CVersion;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::Net;

namespace {

// Only this much of an XML file is examined, counted after expansion for an encoded one, so an
// attribute that starts later is not found.
constexpr std::uint32_t kXmlHeadBytes = 2'000;
constexpr unsigned kUtf8 = 65001;
constexpr unsigned kUtf7 = 65000;
constexpr char kEncodedMagic[] = "KVBHDR01";

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

// The result keeps the dot and is lower case: "Data.XML" gives ".xml". Taking the file name first
// keeps a dot in a folder name, as in "v1.2\setup", from being read as an extension.
std::wstring Extension(const std::wstring& path) {
    const std::wstring name = KVCore::IO::CPath::GetFileName(path);
    const auto dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : Lower(name.substr(dot));
}

bool StartsWithEncodedMagic(const std::wstring& path) {
    KVCore::IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0);
    // The literal takes 9 bytes with its terminator, which is not part of the magic, so 8 are read
    // and compared. A shorter file gives a short read and answers false.
    char head[sizeof kEncodedMagic - 1] = {};
    return stream.GreedyRead(head, sizeof head) == sizeof head && std::memcmp(head, kEncodedMagic, sizeof head) == 0;
}

// An encoded file whose header carries a version record.
bool HasEncodedVersion(const std::wstring& path) {
    if (!StartsWithEncodedMagic(path)) return false;
    KVCore::IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0);
    return KVSerialization::CBinaryHeader::Read(stream).Contains(crypto::EncodedData::FileVersionId);
}

// The value of the first attribute of `names` present as ` name="value"`; empty when none is.
std::wstring FindAttribute(const std::wstring& text, std::initializer_list<const wchar_t*> names) {
    // The order of `names` decides, not the order in the text. An attribute that is present but
    // empty also ends the search, and the caller treats it like a missing one.
    for (const wchar_t* name : names) {
        // The leading space ties the match to a whole name: ` Version="` is not found inside `
        // DataVersion="`.
        const std::wstring pattern = std::wstring(L" ") + name + L"=\"";
        const auto at = text.find(pattern);
        if (at == std::wstring::npos) continue;
        const auto start = at + pattern.size();
        const auto end = text.find(L'"', start);
        // Without a closing quote, as when the head was cut inside the value, the rest of the text
        // is returned.
        return text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    }
    return {};
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos) return parts;
        start = at + 1;
    }
}

// Takes year-month-day with dashes or month/day/year with slashes: "2001-02-03" and "02/03/2001"
// both give year 2001, month 2, day 3. Text that neither separator splits into exactly three parts
// throws. The time fields stay zero, so the result is midnight UTC.
KVCore::CDateTime ParseDate(const std::wstring& text) {
    int year = 0, month = 0, day = 0;
    if (auto parts = Split(text, L'-'); parts.size() == 3) {
        year = KVCore::CConvert::ToInt32(parts[0]);
        month = KVCore::CConvert::ToInt32(parts[1]);
        day = KVCore::CConvert::ToInt32(parts[2]);
    } else if (parts = Split(text, L'/'); parts.size() == 3) {
        month = KVCore::CConvert::ToInt32(parts[0]);
        day = KVCore::CConvert::ToInt32(parts[1]);
        year = KVCore::CConvert::ToInt32(parts[2]);
    } else {
        KV_THROW(KVCore::CInvalidOperationException, CString::Format(L"Invalid date string '%s'", text.c_str()));
    }
    KVWin32::SYSTEMTIME day0{};
    day0.wYear = static_cast<KVWin32::WORD>(year);
    day0.wMonth = static_cast<KVWin32::WORD>(month);
    day0.wDay = static_cast<KVWin32::WORD>(day);
    return KVCore::CDateTime(day0, KVCore::DateTimeKind::Utc);
}

// Joins little-endian pairs, so 3C 00 becomes '<'. The loop bound drops an odd last byte instead
// of reading past the end.
std::wstring Utf16Text(const std::uint8_t* bytes, std::size_t length) {
    std::wstring text;
    for (std::size_t i = 0; i + 1 < length; i += 2) text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
}

}  // namespace

std::wstring CDownloadableFile::DestinationPath() const { return KVCore::IO::CPath::Combine(destinationFolder, fileName); }

bool CDownloadableFile::DestinationIsCurrent() {
    const std::wstring path = DestinationPath();
    if (!KVCore::IO::CFile::Exists(path)) return false;
    if (expectedVersion == CVersion()) return fetchedSuccessfully;
    std::optional<CVersion> actual;
    // A KVCore exception while reading the version counts as "not current", so a damaged file is
    // replaced instead of stopping the caller.
    try {
        actual = GetDestinationVersion();
    } catch (const KVCore::CException& e) {
        KV_TRACE(Net(), TraceEventKind::Warning, L"'%s' may be corrupt: %s", path.c_str(), e.ToString().c_str());
        return false;
    }
    // No version is older than any expected one.
    if (!actual) return false;
    // A newer file is kept: with 1.2 expected, 1.3 is current and 1.1 is not.
    return *actual >= expectedVersion;
}

std::optional<CVersion> CDownloadableFile::GetDestinationVersion() {
    const std::wstring path = DestinationPath();
    if (!KVCore::IO::CFile::Exists(path)) return std::nullopt;
    const std::wstring extension = Extension(path);
    if (extension == L".xml") {
        // Plain XML data files carry their version as attributes; only an encoded file has a
        // header to read it from.
        if (HasEncodedVersion(path)) {
            CVersion version;
            // When the header yields no version, control falls through to the attributes, and
            // GetXmlVersionAndDate expands the encoded content to reach them.
            if (crypto::GetEncodedFileVersion(path, version)) return version;
        }
        return GetXmlVersionAndDate(path).version;
    }
    // No version is read from a cabinet, so DestinationIsCurrent rejects one that has an expected
    // version; without one, fetchedSuccessfully decides.
    if (extension == L".cab") return std::nullopt;
    if (extension == L".zip") {
        try {
            Opc::CVersionedContainer container(path, nullptr, true);
            return container.GetContainerVersion();
        } catch (const KVCore::CException& e) {
            KV_TRACE(Net(), TraceEventKind::Warning, L"Could not determine version of '%s' as a version container: %s",
                     path.c_str(), e.ToString().c_str());
            return std::nullopt;
        }
    }
    if (extension == L".msi") KV_THROW(KVCore::CNotImplementedException, L"MSI is not supported");
    CVersion version;
    if (!KVWin32::CPEModule::GetVersion(path.c_str(), version)) return std::nullopt;
    KV_TRACE(Net(), TraceEventKind::Verbose, L"Version %s of %s.", version.ToString().c_str(), path.c_str());
    return version;
}

CDownloadableFile::XmlVersionAndDate CDownloadableFile::GetXmlVersionAndDate(const std::wstring& path) {
    // Zero-filled because the counts returned by GreedyRead are not used: for a shorter document
    // the first zero tells DecodeXmlText where the text ends.
    std::vector<std::uint8_t> buffer(kXmlHeadBytes, 0);
    {
        // StartsWithEncodedMagic opens the same path while this stream is open, which works
        // because both only read and share reading. `file` has not been read from by then, so
        // either branch starts at the beginning.
        auto file = std::make_unique<KVCore::IO::CFileStream>(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                                              Platform::OPEN_EXISTING, 0);
        if (StartsWithEncodedMagic(path)) {
            auto decoded = crypto::DecodeAndExpand(std::move(file));
            decoded->GreedyRead(buffer.data(), kXmlHeadBytes);
        } else {
            file->GreedyRead(buffer.data(), kXmlHeadBytes);
        }
    }
    const std::wstring text = DecodeXmlText(buffer.data(), buffer.size());
    XmlVersionAndDate result;
    {
        // DecodeXmlText has removed the XML declaration, so its ` version="1.0"` is not mistaken
        // for the version of the data.
        const std::wstring version = FindAttribute(text, {L"BrennickXMLVersion", L"DataVersion", L"Version", L"version"});
        if (!version.empty()) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Version %s of %s.", version.c_str(), path.c_str());
            result.version = CVersion(version);
        }
        const std::wstring date =
            FindAttribute(text, {L"BrennickXMLLastUpdated", L"LastDataUpdate", L"Date", L"LastModified", L"date"});
        if (!date.empty()) {
            KV_TRACE(Net(), TraceEventKind::Verbose, L"Date %s of %s.", date.c_str(), path.c_str());
            result.date = ParseDate(date);
        }
    }
    return result;
}

// The encoding is settled in this order: byte-order mark, a zero second byte, the name in the
// declaration, then UTF-8. Fewer than three bytes skip all of this, since the mark test reads
// three.
std::wstring CDownloadableFile::DecodeXmlText(const std::uint8_t* bytes, std::size_t length) {
    if (length < 3) return CString::ToWideChar(reinterpret_cast<const char*>(bytes), static_cast<int>(length), kUtf8);
    std::optional<unsigned> codePage;
    bool utf16 = false;
    std::size_t start = 0;
    if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        start = 3;
        codePage = kUtf8;
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
        start = 2;
        utf16 = true;
    } else if (bytes[1] == 0) {
        // Without a mark, a zero second byte means UTF-16, as in 3C 00 for '<'. A buffer of zeros,
        // from an empty file, also lands here and gives an empty text.
        utf16 = true;
    }
    if (utf16) {
        std::wstring text = Utf16Text(bytes + start, length - start);
        // The buffer is zero-filled past the document's end.
        text.resize(std::wcslen(text.c_str()));
        if (text.rfind(L"<?xml", 0) == 0) {
            if (const auto end = text.find(L"?>"); end != std::wstring::npos) return text.substr(end + 2);
        }
        return text;
    }
    std::string narrow(reinterpret_cast<const char*>(bytes + start), length - start);
    narrow.resize(std::strlen(narrow.c_str()));
    if (narrow.rfind("<?xml", 0) == 0) {
        if (const auto end = narrow.find("?>"); end != std::string::npos) {
            const std::string declaration = narrow.substr(0, end);
            narrow.erase(0, end + 2);
            // A UTF-8 mark has already set the code page and outranks the declaration.
            if (!codePage) {
                codePage = kUtf8;
                if (const auto at = declaration.find("encoding="); at != std::string::npos) {
                    const auto open = declaration.find('"', at);
                    const auto close = open == std::string::npos ? open : declaration.find('"', open + 1);
                    if (close != std::string::npos) {
                        const std::wstring name = Lower(CString::FromUtf8(declaration.substr(open + 1, close - open - 1)));
                        if (name == L"utf-7") codePage = kUtf7;
                        if (name == L"utf-16") {
                            // The declaration was readable as single bytes but names UTF-16, so
                            // what follows is taken as two-byte units. It is read from `bytes`
                            // because `narrow` was cut at the first zero. For `<?xml version="1.0"
                            // encoding="utf-16"?>`, `end` is 37 and the rest starts at byte 39.
                            const auto rest = reinterpret_cast<const std::uint8_t*>(bytes + start + end + 2);
                            std::wstring text = Utf16Text(rest, length - start - end - 2);
                            text.resize(std::wcslen(text.c_str()));
                            return text;
                        }
                    }
                }
            }
        }
    }
    return CString::ToWideChar(narrow.data(), static_cast<int>(narrow.size()), codePage.value_or(kUtf8));
}

}  // namespace fileDownloader
