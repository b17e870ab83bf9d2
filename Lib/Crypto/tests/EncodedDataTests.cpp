/*
 * Checks decoding and version reading from end to end, with files made by a package maker and with
 * headers put together byte by byte. Tables of cases cover header variants that must still decode,
 * stamps and headers that must be refused with a given message, and files of a foreign kind. The
 * last test damages the encrypted data instead, to show that such errors appear only while the
 * decoded stream is read. The fixture supplies the temporary files, and the free helpers drain
 * streams and capture exception texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Lib/Crypto/BinaryHeader.h"
#include "Lib/Crypto/EncodedData.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;

// openssl reads -K and -iv as hex, so sixteen digits stand for the eight bytes DES needs. The
// package maker gets the same two strings, which lets the last test put openssl's ciphertext
// behind the maker's header.
const char* const kKey = "0123456789abcdef";
const char* const kIv = "fedcba9876543210";

Bytes ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

// 7919 and 1000 share no factor, so the numbers run 0, 919, 838 and so on, and repeat only after
// 1000 lines. The text comes to more than 100,000 bytes, so ReadAll needs many rounds of its
// 1000-byte buffer to collect it.
std::string Content() {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the encoded part\n";
    return text;
}

// Reads a decoded stream to its end.
Bytes ReadAll(KVCore::IO::CStream& stream) {
    Bytes all;
    std::uint8_t buffer[1000];
    // A read may return fewer bytes than the buffer holds; only a count of 0 ends the loop, and
    // just the n bytes received are appended.
    for (std::uint32_t n = stream.Read(buffer, sizeof(buffer)); n != 0; n = stream.Read(buffer, sizeof(buffer))) {
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

// Covers both stages: header errors are thrown by DecodeAndExpand and data errors by ReadAll, so a
// test that wraps this call catches either.
Bytes Decode(const Bytes& encoded) {
    auto stream = crypto::DecodeAndExpand(
        std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(encoded.data(), static_cast<std::uint32_t>(encoded.size())));
    return ReadAll(*stream);
}

// The exception's text, or "" when the call returned.
template <class Exception>
std::wstring MessageOf(const std::function<void()>& call) {
    // Only the named type and types derived from it are caught. Anything else escapes and fails
    // the test, so comparing the text also checks the kind of exception.
    try {
        call();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return L"";
}

// GoogleTest builds a new fixture for each test, so m_count restarts at 0 and numbers the files
// within one test's temporary folder.
class EncodedDataTest : public ::testing::Test {
protected:
    // An encoded file of `content` made by the package maker with extra options.
    std::filesystem::path Encode(const std::string& content, std::vector<std::string> options) {
        const auto in = m_temp.Path() / ("plain" + std::to_string(m_count));
        // The counter rises only here, after both names are formed, so a plain file and its
        // encoded file share a number while the next call gets fresh names.
        const auto out = m_temp.Path() / ("encoded" + std::to_string(m_count++));
        WriteFile(in, content);
        options.insert(options.end(), {"--key", kKey, "--iv", kIv});
        Orvena::Testing::EncodeFile(in, out, options);
        return out;
    }
    Bytes EncodedBytes(const std::string& content, std::vector<std::string> options) {
        return ToBytes(ReadFile(Encode(content, std::move(options))));
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
    Orvena::Testing::TempDir m_temp;
    int m_count = 0;
};

// The options change the header but must not change the decoded bytes. An end record with length 7
// is the delicate one: a reader that honoured the length would swallow seven bytes of ciphertext
// and start decrypting in the wrong place. The records with ids 7 and -300 check that unfamiliar
// ids, a negative id and a value of no bytes are stepped over correctly.
TEST_F(EncodedDataTest, HeaderVariantsDecodeToTheContent) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string content;
    } cases[] = {
        {"plain", {}, Content()},
        {"end record with a length", {"--end-length", "7"}, Content()},
        {"second key record ignored", {"--record=102:0000000000000000"}, Content()},
        {"unknown records kept", {"--record=7:0102030405", "--record=-300:"}, Content()},
        {"empty content", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(EncodedBytes(c.content, c.options)), ToBytes(c.content)) << c.what;
    }
}

// 65536 does not fit in 16 bits and 2147483647 is the largest signed 32-bit number, so a parser
// that dropped the high bytes would fail here. Thirty and thirty-four hex digits make stamps of 15
// and 17 bytes, one either side of the required 16.
TEST_F(EncodedDataTest, VersionStampTable) {
    using KVCore::CVersion;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::wstring error;  // empty: the version below
        CVersion version;
    } cases[] = {
        {"four numbers", {"--version", "1.2.3.4"}, L"", CVersion(1, 2, 3, 4)},
        {"large numbers", {"--version", "2147483647.0.65536.9"}, L"", CVersion(2147483647, 0, 65536, 9)},
        {"15-byte stamp", {"--record=-1:" + std::string(30, '1')}, L"Invalid data format", {}},
        {"17-byte stamp", {"--record=-1:" + std::string(34, '1')}, L"Invalid data format", {}},
        {"no stamp", {}, L"Not found: -1", {}},
    };
    for (const auto& c : cases) {
        const auto path = Encode("x", c.options);
        CVersion version;
        if (c.error.empty()) {
            EXPECT_TRUE(crypto::GetEncodedFileVersion(path.wstring(), version)) << c.what;
            EXPECT_EQ(version, c.version) << c.what;
        } else {
            EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>(
                          [&] { crypto::GetEncodedFileVersion(path.wstring(), version); }),
                      c.error)
                << c.what;
        }
    }
    // A negative number fits the 16-byte stamp, so it passes the size check and is refused only
    // when the CVersion is built. That gives a different exception type from the table above,
    // hence the separate check.
    const auto negative = Encode("x", {"--version", "1.2.-3.4"});
    CVersion version;
    try {
        crypto::GetEncodedFileVersion(negative.wstring(), version);
        FAIL() << "a negative build was accepted";
    } catch (const KVCore::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParamName(), L"build");
    }
}

// Lays out 24 bytes: eight of magic, eight of size, format and reserved, and eight for version
// 1.2.3.4. The reserved value is written as two 16-bit halves, low half first, so 0x10000 becomes
// 0 and then 1 and only the check of the second half can refuse it.
Bytes LegacyHeader(std::uint16_t size, std::uint16_t format, std::uint32_t reserved) {
    Bytes bytes = ToBytes("BRENFM07");
    auto put16 = [&](std::uint16_t v) { bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    put16(size);
    put16(format);
    put16(static_cast<std::uint16_t>(reserved));
    put16(static_cast<std::uint16_t>(reserved >> 16));
    for (std::uint16_t v : {1, 2, 3, 4}) put16(v);
    return bytes;
}

// False means the file is of another kind: too short for a magic, or with a magic that matches
// neither layout. Once the legacy magic matches, a wrong field throws instead. The 0xAA bytes
// after a complete header must make no difference, since only the first 24 bytes are read.
TEST_F(EncodedDataTest, LegacyAndForeignFiles) {
    struct Case {
        const char* what;
        Bytes bytes;
        int expected;  // 1 version 1.2.3.4, 0 false, -1 "Invalid data"
    } cases[] = {
        {"legacy 1.2.3.4", LegacyHeader(24, 1, 0), 1},
        {"legacy with data after it", [] { auto b = LegacyHeader(24, 1, 0); b.resize(100, 0xAA); return b; }(), 1},
        {"legacy format 2", LegacyHeader(24, 2, 0), -1},
        {"legacy size 25", LegacyHeader(25, 1, 0), -1},
        {"legacy reserved set", LegacyHeader(24, 1, 0x10000), -1},
        {"legacy cut short", [] { auto b = LegacyHeader(24, 1, 0); b.resize(20); return b; }(), 1},
        {"seven bytes", ToBytes("KVBHDR0"), 0},
        {"other magic", ToBytes("KVBHDR02 and more"), 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        const auto path = m_temp.Path() / "data.bin";
        WriteFile(path, std::string(c.bytes.begin(), c.bytes.end()));
        KVCore::CVersion version;
        if (c.expected == -1) {
            try {
                crypto::GetEncodedFileVersion(path.wstring(), version);
                ADD_FAILURE() << c.what << " was accepted";
            } catch (const KVCore::CArgumentException& e) {
                // The parameter name shows that the header's own checks refused the bytes, as the
                // version constructor names a version field instead.
                EXPECT_EQ(e.GetParamName(), L"buffer") << c.what;
            }
            continue;
        }
        // A legacy header cut short is read with its missing bytes as 0, so its (zero)
        // version fields make the version 1.2.0.0.
        const bool cutShort = std::string(c.what) == "legacy cut short";
        EXPECT_EQ(crypto::GetEncodedFileVersion(path.wstring(), version), c.expected == 1) << c.what;
        if (c.expected == 1) {
            EXPECT_EQ(version, cutShort ? KVCore::CVersion(1, 2, 0, 0) : KVCore::CVersion(1, 2, 3, 4)) << c.what;
        }
    }
}

TEST_F(EncodedDataTest, MalformedHeadersTable) {
    // Writes id and length low byte first, then the value: record(102, key) starts 66 00 08 00 and
    // goes on with the eight key bytes.
    auto record = [](std::int16_t id, const Bytes& value) {
        Bytes bytes = {std::uint8_t(id), std::uint8_t(std::uint16_t(id) >> 8), std::uint8_t(value.size()),
                       std::uint8_t(value.size() >> 8)};
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    auto header = [&](std::vector<Bytes> records) {
        Bytes bytes = ToBytes("KVBHDR01");
        for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
        return bytes;
    };
    // The parentheses matter: this is eight bytes of value 1, while braces would give the two
    // bytes 8 and 1.
    const Bytes key(8, 1);
    const Bytes end = {0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes bytes;
        std::wstring message;
    } cases[] = {
        {"wrong magic", ToBytes("KVBHDR00\0\0\0\0"), L"Wrong magic number found for CBinaryHeader"},
        {"no end record", header({record(102, key)}), L"Short read; unexpected EOF"},
        {"value longer than the data", header({{102, 0, 9, 0, 1, 2}}), L"Short read; unexpected EOF"},
        {"magic cut", ToBytes("KVBH"), L"Short read; unexpected EOF"},
        {"no key", header({record(103, key), end}), L"Not found: 102"},
        {"no iv", header({record(102, key), end}), L"Not found: 103"},
    };
    // The cases fail at successive stages: reading the magic, comparing it, reading records, and
    // then looking up the key and the IV. The record 102, 0, 9, 0, 1, 2 announces nine value bytes
    // but only two follow.
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] { Decode(c.bytes); }), c.message) << c.what;
    }
    // A seven-byte key and a nine-byte IV sit in well-formed records, so the header reads without
    // error. The refusal comes later, when the cipher is set up, and is a CArgumentException.
    const std::wstring shortKey = MessageOf<KVCore::CArgumentException>(
        [&] { Decode(header({record(102, Bytes(7, 1)), record(103, key), end})); });
    EXPECT_NE(shortKey.find(L"Invalid key size"), std::wstring::npos);
    const std::wstring longIv = MessageOf<KVCore::CArgumentException>(
        [&] { Decode(header({record(102, key), record(103, Bytes(9, 1)), end})); });
    EXPECT_NE(longIv.find(L"iv"), std::wstring::npos);
    EXPECT_NE(MessageOf<KVCore::CArgumentException>([] { crypto::DecodeAndExpand(nullptr); }).find(L"Stream cannot be empty"),
              std::wstring::npos);
    // 65536 bytes is one more than the 16-bit length field can express.
    EXPECT_NE(MessageOf<KVCore::CArgumentException>(
                  [] { KVSerialization::CBinaryHeaderValue(1, Bytes(65536)); })
                  .find(L"Length too long"),
              std::wstring::npos);
}

TEST_F(EncodedDataTest, DamagedDataRaisesWhileReading) {
    // A flipped byte in the last cipher block breaks the padding; the header still reads.
    Bytes encoded = EncodedBytes(Content(), {});
    encoded.back() ^= 0x01;
    auto stream = crypto::DecodeAndExpand(
        std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(encoded.data(), static_cast<std::uint32_t>(encoded.size())));
    // DecodeAndExpand has already returned outside the assertion, so the exception can come only
    // from the reads.
    EXPECT_ANY_THROW(ReadAll(*stream));

    // Well-encrypted bytes that are no deflate stream (block type 3 is reserved).
    const auto garbage = m_temp.Path() / "garbage";
    // In 0xFF the lowest bit marks a final block and the next two bits are 11, which is type 3, so
    // inflating fails on the very first byte.
    WriteFile(garbage, std::string(64, '\xff'));
    const auto cipher = m_temp.Path() / "garbage.des";
    // Uses the header's key and IV so that decryption and padding succeed and the inflater is what
    // fails. OpenSSL 3 keeps DES in its legacy provider, and naming one provider stops the default
    // from loading by itself, so both are listed.
    Orvena::Testing::RunOpenssl({"enc", "-des-cbc", "-K", kKey, "-iv", kIv, "-provider", "legacy", "-provider",
                                 "default", "-in", garbage.string(), "-out", cipher.string()});
    Bytes header = EncodedBytes("", {});
    // With that block cut off only the header is left, ready to take the openssl ciphertext
    // directly behind its end record.
    header.resize(header.size() - 8);  // the one cipher block of the empty content
    const std::string body = ReadFile(cipher);
    header.insert(header.end(), body.begin(), body.end());
    auto inflating = crypto::DecodeAndExpand(
        std::make_unique<KVCore::IO::CReadOnlyRefMemoryStream>(header.data(), static_cast<std::uint32_t>(header.size())));
    EXPECT_ANY_THROW(ReadAll(*inflating));
}

}  // namespace
