/*
 * Checks how two XML descriptors are read into identifiers and patch entries, and how deploy
 * arguments are rendered as one line of text. Each document is built as a string, turned into
 * bytes and handed to a deserializer, which returns a full result or throws. One missing or
 * out-of-range value refuses the whole document, so callers do not get partial data.
 */
#include "Deployment/KVDeploy/PackageDescriptors.h"

#include <gtest/gtest.h>

#include <string>

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVDeploy {
namespace {

// The iterator pair selects the vector's range constructor and adds no terminating zero, so
// Bytes("") is a truly empty buffer, as the root test needs.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Identifiers(const std::string& inside) { return "<externalIdentifiers>" + inside + "</externalIdentifiers>"; }

// Valid in itself, so cases that use it can be refused only for their machine or version.
constexpr const char* kDeployment = "<deployment id='6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50'/>";

struct IdentifiersCase {
    const char* name;
    std::string document;
    bool valid;
};

// Each field has its own idea of "set". Machine ids start at 0, so 0 passes and -1 fails, while
// the nil GUID and version 0.0 count as missing even when written out. Version 0.0.1 differs from
// 0.0 and passes.
TEST(ExternalIdentifiersTest, CompletenessFollowsEachIdentifiersRule) {
    const IdentifiersCase cases[] = {
        {"machine 0 is valid", Identifiers(std::string(kDeployment) + "<machine id='0'/><deployerCore version='1.0'/>"), true},
        {"version 0.0.1 is set", Identifiers(std::string(kDeployment) + "<machine id='3'/><deployerCore version='0.0.1'/>"), true},
        {"no machine", Identifiers(std::string(kDeployment) + "<deployerCore version='1.0'/>"), false},
        {"negative machine", Identifiers(std::string(kDeployment) + "<machine id='-1'/><deployerCore version='1.0'/>"), false},
        {"nil deployment",
         Identifiers("<deployment id='00000000-0000-0000-0000-000000000000'/><machine id='1'/><deployerCore version='1.0'/>"),
         false},
        {"version 0.0", Identifiers(std::string(kDeployment) + "<machine id='1'/><deployerCore version='0.0'/>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            EXPECT_NO_THROW(DeserializeExternalIdentifiers(Bytes(c.document)));
        } else {
            EXPECT_THROW(DeserializeExternalIdentifiers(Bytes(c.document)), KVCore::CInvalidOperationException);
        }
    }
}

// Later values overwrite earlier ones at any nesting: machine 1 gives way to the 7 inside x, and
// version 1.2.3 to 4.5. The unknown element x and attribute other do not cause a refusal.
TEST(ExternalIdentifiersTest, LastOccurrenceAtAnyDepthWins) {
    const auto ids = DeserializeExternalIdentifiers(Bytes(Identifiers(
        std::string(kDeployment) +
        "<machine id='1'/><x><machine id='7' other='2'/></x><deployerCore version='1.2.3'/><deployerCore version='4.5'/>")));
    EXPECT_EQ(ids.machineId, 7);
    EXPECT_EQ(ids.deployerCoreVersion, KVCore::CVersion(L"4.5"));
    EXPECT_EQ(ids.deploymentId.ToString(), L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50");
}

TEST(ExternalIdentifiersTest, MissingIdentifierMessageShowsWhatWasRead) {
    try {
        // The message must show the invalid -4 that was read, beside the nil GUID and 0.0 that
        // stand for the two absent identifiers.
        DeserializeExternalIdentifiers(Bytes(Identifiers("<machine id='-4'/>")));
        FAIL() << "no exception";
    } catch (const KVCore::CInvalidOperationException& e) {
        EXPECT_NE(e.GetMessage().find(L"Missing identifier in externalIdentifiers.xml: "
                                      L"deploymentId=00000000-0000-0000-0000-000000000000, machineId='-4', "
                                      L"deployerCoreVersion='0.0'"),
                  std::wstring::npos)
            << std::string(e.GetMessage().begin(), e.GetMessage().end());
    }
}

TEST(DescriptorRootTest, MissingOrWrongRootIsRefused) {
    EXPECT_THROW(DeserializeExternalIdentifiers(Bytes("<patchSpecifiers/>")), KVCore::CInvalidOperationException);
    EXPECT_THROW(DeserializePatchSpecifiers(Bytes("<externalIdentifiers/>")), KVCore::CInvalidOperationException);
    // An empty buffer has no root to compare, so this accepts CException or any type derived from
    // it.
    EXPECT_THROW(DeserializePatchSpecifiers(Bytes("")), KVCore::CException);
}

constexpr const char* kPatchA = "11111111-2222-3333-4444-555555555555";
constexpr const wchar_t* kPatchAWide = L"11111111-2222-3333-4444-555555555555";

// Status ids need 64 bits (9000000000 does not fit in 32) and may be negative. An attribute
// written as '' gives a present but empty text, while an absent one gives no value. The patch
// nested in group is found as well.
TEST(PatchSpecifiersTest, ReadsEveryPatchInDocumentOrderWithOptionalTexts) {
    const auto entries = DeserializePatchSpecifiers(Bytes(std::string("<patchSpecifiers>") + "<patch patchId='" + kPatchA +
                                                          "' regionId='1033' statusId='9000000000' instanceName=''/>" +
                                                          "<group><patch patchId='" + kPatchA +
                                                          "' regionId='65535' statusId='-2' fileNameOverride='f.exe' "
                                                          "unknown='x'/></group></patchSpecifiers>"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].patchSpecifier.GetRegionId(), 1033);
    EXPECT_EQ(entries[0].statusId, 9000000000LL);
    ASSERT_TRUE(entries[0].instanceName.has_value());
    EXPECT_TRUE(entries[0].instanceName->empty());
    EXPECT_FALSE(entries[0].fileNameOverride.has_value());
    EXPECT_EQ(entries[1].patchSpecifier.GetRegionId(), 65535);
    EXPECT_EQ(entries[1].statusId, -2);
    EXPECT_FALSE(entries[1].instanceName.has_value());
    EXPECT_EQ(entries[1].fileNameOverride, L"f.exe");
}

// The good patch comes first, so a reader that skipped the bad one and returned the rest would
// fail here. The bad ones lack the status id, lack the patch id, or use region 65536, one above
// the highest accepted value.
TEST(PatchSpecifiersTest, OneIncompleteOrOutOfRangePatchFailsTheWholeDocument) {
    const std::string good = std::string("<patch patchId='") + kPatchA + "' regionId='1' statusId='1'/>";
    for (const std::string& bad : {std::string("<patch patchId='") + kPatchA + "' regionId='1'/>",
                                   std::string("<patch regionId='1' statusId='1'/>"),
                                   std::string("<patch patchId='") + kPatchA + "' regionId='65536' statusId='1'/>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(DeserializePatchSpecifiers(Bytes("<patchSpecifiers>" + good + bad + "</patchSpecifiers>")),
                     KVCore::CInvalidOperationException);
    }
}

TEST(DeployerArgumentsTest, GoldenLines) {
    const patchCatalogData::CPatchSpecifier patch(KVCore::CGuid::Parse(kPatchAWide).Get(), 1033);
    // An empty instance name and an empty prerequisite list drop their parts entirely, with no
    // empty quotes and no count of '0'.
    EXPECT_EQ(FormatDeployerArguments(L"HOST", patch, L"", {}),
              L"Deploy arguments: machineName 'HOST', patchId '11111111-2222-3333-4444-555555555555', isServicePack "
              L"'false', regionId '1033'");
    const patchCatalogData::CPatchSpecifier prerequisite(
        KVCore::CGuid::Parse(L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee").Get(), 7);
    // The same prerequisite is passed twice to show that duplicates are not merged: the count is
    // '2' and both blocks are printed.
    EXPECT_EQ(FormatDeployerArguments(L"HOST", patch, L"SQL1", {prerequisite, prerequisite}),
              L"Deploy arguments: machineName 'HOST', productInstanceName 'SQL1', patchId "
              L"'11111111-2222-3333-4444-555555555555', isServicePack 'false', regionId '1033', Prerequisite patches "
              L"count: '2', { patchId 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee', isServicePack 'false', regionId '7'}, { "
              L"patchId 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee', isServicePack 'false', regionId '7'}");
}

}  // namespace
}  // namespace KVDeploy
