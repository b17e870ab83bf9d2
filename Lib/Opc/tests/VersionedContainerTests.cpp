/*
 * Checks that reading a part through CVersionedContainer yields decoded bytes, while COpc hands
 * out the same part as stored. Make builds each package from pairs of name and content plus JSON
 * settings that sign, encode or tamper with parts, and the tests then open that package. The
 * strings given to Make double as the expected results, so a passing read proves a whole round
 * trip. Failing cases pin the exception type together with its message, code or parameter, so
 * rewording an error in the library breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "Lib/Opc/OpcConstants.h"
#include "Lib/Opc/VersionedContainer.h"
#include "Lib/Opc/tests/OpcTestSupport.h"

namespace {

using namespace OpcTesting;
using Opc::CVersionedContainer;

// Builds repeatable text of exactly the requested size. The multiplier scatters the ids (0, 35761,
// 71522 for the first rows), so the rows differ yet still compress. The last row is usually cut
// short by the resize.
std::string Text(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += "<patch id=\"" + std::to_string(i * 2654435761u % 100000) + "\"/>\n";
    text.resize(size);
    return text;
}

class VersionedContainerTest : public PackageTest {};

TEST_F(VersionedContainerTest, OpaquePartsDecodeByContentTypeOrMagic) {
    const std::string byType = Text(300000);
    const std::string byMagic = Text(5000) + "tail";
    // Eight bytes that differ from the magic only in the last one: not encoded.
    const std::string nearMagic = "KVBHDR02 plain bytes";
    // The raw string starts with a comma because it continues the settings that SignedBy begins.
    // The two plain parts get no entry under "parts" and are therefore stored as given.
    const auto package = Make({{"opaque/byType.xml", byType},
                               {"opaque/byMagic.dat", byMagic},
                               {"opaque/empty.xml", ""},
                               {"plain/near.bin", nearMagic},
                               {"plain/short.bin", "KVBHDR0"}},
                              SignedBy("signer") + R"(, "parts": {
        "opaque/byType.xml": {"contentType": "application/kv.opaque+bin",
                              "encode": {"key": "133457799bbcdff1", "iv": "0011223344556677"}},
        "opaque/byMagic.dat": {"encode": {"key": "0e329232ea6d0d73", "iv": "a0a1a2a3a4a5a6a7", "version": "4.3.2.1"}},
        "opaque/empty.xml": {"contentType": "application/kv.opaque+bin", "encode": {}}})");
    CVersionedContainer container(package.wstring(), Trusted(), true);
    // The leading slash matters here: it lets the content type be found. The next read leaves it
    // out and relies on the magic alone.
    EXPECT_EQ(container.GetPartBytes(L"/opaque/byType.xml", true), ToBytes(byType));
    EXPECT_EQ(container.GetPartBytes(L"opaque/byMagic.dat", true), ToBytes(byMagic));
    EXPECT_TRUE(container.GetPartBytes(L"opaque/empty.xml", true).empty());
    EXPECT_EQ(container.GetPartBytes(L"plain/near.bin", true), ToBytes(nearMagic));
    // Seven bytes are one short of the magic, so the check must cope with a part that ends inside
    // it.
    EXPECT_EQ(container.GetPartBytes(L"plain/short.bin", true), ToBytes("KVBHDR0"));

    // The base container hands out the stored (encoded) bytes.
    Opc::COpc raw(package.wstring(), Trusted(), true);
    const auto stored = raw.GetPartBytes(L"opaque/byType.xml", true);
    // Stops the test before the iterator arithmetic below could run past the end of a shorter
    // part.
    ASSERT_GE(stored.size(), 8u);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 8), "KVBHDR01");
    // Encoding also compresses: 300000 bytes of repetitive rows must end up smaller in the
    // package.
    EXPECT_LT(stored.size(), byType.size());
}

TEST_F(VersionedContainerTest, OpaqueContentTypeOnPlainBytesFails) {
    const auto package = Make({{"opaque/not-encoded.xml", "<plain/>"}},
                              SignedBy("signer") + R"(, "parts": {"opaque/not-encoded.xml": {"contentType": "application/kv.opaque+bin"}})");
    CVersionedContainer container(package.wstring(), Trusted(), true);
    // The content type is looked up by the name as given, and overrides carry their "/".
    EXPECT_EQ(container.GetPartBytes(L"opaque/not-encoded.xml", true), ToBytes("<plain/>"));
    try {
        // With the slash the declared type is found and decoding is forced, so the missing magic
        // becomes an error instead of a sign of plain content.
        container.GetPartBytes(L"/opaque/not-encoded.xml", true);
        FAIL() << "plain bytes were decoded";
    } catch (const KVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), L"Wrong magic number found for CBinaryHeader");
    }
    try {
        container.GetPartBytes(L"", true);
        FAIL() << "an empty name was accepted";
    } catch (const KVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"partName");
        EXPECT_EQ(e.GetFunction(), L"Opc::COpc::GetPartBytes");
    }
}

TEST_F(VersionedContainerTest, DigestIsOfTheEncodedBytes) {
    // A flipped ciphertext byte is caught by the digest before anything is decoded.
    const auto package = Make({{"opaque/a.xml", Text(20000)}},
                              SignedBy("signer") + R"(, "parts": {"opaque/a.xml": {"encode": {}}},
                                  "tamper": [{"item": "opaque/a.xml", "flip": 100}])");
    // No part is requested here, so the mismatch has to surface while the package is being opened.
    EXPECT_NE(OpenFailure<CVersionedContainer>(package, nullptr).find(L"Computed hash does not match"), std::wstring::npos);
}

// The content is 135266304 bytes, exactly 1 MiB over the 128 MiB limit.
TEST_F(VersionedContainerTest, DecodedSizeIsBoundedLikeStoredParts) {
    // 129 MiB of zeros deflate to some 130 KiB: small as stored, too large once decoded.
    const std::string zeros(129u * 1024 * 1024, '\0');
    const auto package = Make({{"opaque/bomb.bin", zeros}},
                              SignedBy("signer") + R"(, "parts": {"opaque/bomb.bin": {"encode": {}}})");
    // Constructed outside the try block: opening must succeed, and only the read may hit the
    // limit.
    CVersionedContainer container(package.wstring(), Trusted(), true);
    try {
        container.GetPartBytes(L"opaque/bomb.bin", true);
        FAIL() << "129 MiB were decoded";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetCode(), Opc::Constants::ErrorFileTooLarge);
        // Compares just the start of the message, which leaves the reported size after the quote
        // open.
        EXPECT_TRUE(e.GetMessage().starts_with(
            L"Parts larger than 128 MB are currently not supported. Extracted size of 'opaque/bomb.bin' = '"));
    }
}

}  // namespace
