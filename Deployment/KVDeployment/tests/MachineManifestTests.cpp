/*
 * Feeds small XML documents to CMachineManifest::DeSerialize and compares the lists it builds, the
 * combined specifier list and the exceptions for bad input. Most documents are put together by
 * Patch, which writes one patch element, and Read, which wraps a body in the root element.
 * Specifier builds the expected value from the same GUID text, so input and expectation share the
 * constants below. The failure tests separate three kinds of error: missing or unusable content,
 * empty texts, and values or XML that cannot be parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Deployment/KVDeployment/MachineManifest.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"

namespace {

using KVDeployment::CMachineManifest;
using KVDeployment::PatchSpecifierList;
using KVDeployment::Testing::Caught;
using KVDeployment::Testing::MessageOf;
using patchCatalogData::CPatchSpecifier;

// Byte 8 is 01 in these three, so they do not match the service pack pattern below. Their first
// digits make the expected sort order easy to see: kA, kB, kC.
constexpr const char* kA = "11111111-0000-0000-0100-000000000000";
constexpr const char* kB = "22222222-0000-0000-0100-000000000000";
constexpr const char* kC = "33333333-0000-0000-0100-000000000000";
// Byte 8 zero and the field at bytes 4 and 5 equal to 1: a service pack.
constexpr const char* kServicePack = "00000001-0001-0000-0000-000000000000";

// The GUID text is widened character by character, which is enough because it holds only ASCII
// digits and hyphens.
CPatchSpecifier Specifier(const char* guid, std::uint16_t region) {
    const std::string text(guid);
    return {KVCore::CGuid::Parse(std::wstring(text.begin(), text.end())).Get(), region};
}

// The region is taken as text so that tests can also write values that do not fit 16 bits, such as
// "65536" or "-1".
std::string Patch(const char* guid, const std::string& region) {
    return std::string("<patch uid=\"") + guid + "\" regionId=\"" + region + "\"/>";
}

// The root attributes can be replaced to test the machine name; by default a valid one is present,
// so a failure comes from the body.
CMachineManifest Read(const std::string& body, const std::string& rootAttributes = "machineName=\"HOST01\"") {
    const std::string xml = "<machineManifest " + rootAttributes + ">" + body + "</machineManifest>";
    return CMachineManifest::DeSerialize(std::vector<std::uint8_t>(xml.begin(), xml.end()));
}

TEST(MachineManifest, RootWithoutChildrenGivesFourEmptyLists) {
    // Written out by hand because Read adds no XML declaration and always gives the root a
    // separate end tag. Here the root closes itself, and the reader must not look for children
    // after it.
    const std::string xml = "<?xml version=\"1.0\"?>\n<machineManifest machineName=\"HOST01\"/>";
    const auto manifest = CMachineManifest::DeSerialize(std::vector<std::uint8_t>(xml.begin(), xml.end()));
    EXPECT_EQ(manifest.GetMachineName(), L"HOST01");
    EXPECT_TRUE(manifest.GetPatchesToDeploy().empty());
    EXPECT_TRUE(manifest.GetProductInstances().empty());
    EXPECT_TRUE(manifest.GetGroupPatches().empty());
    EXPECT_TRUE(manifest.GetUserBasedPatches().empty());
    EXPECT_TRUE(manifest.GetAllPatchSpecifiers().empty());
}

TEST(MachineManifest, SectionsFillTheirListsInDocumentOrder) {
    // The second patchesToDeploy section adds to the first instead of replacing it, so its patch
    // comes third in the list. The unknown element in it and the unknown attribute "other" are
    // passed over. Region 65535 is the largest value that fits, and the self-closing instance and
    // groupPatch must not take over patches from what follows them.
    const auto manifest = Read(
        "<patchesToDeploy>" + Patch(kB, "1033") + Patch(kA, "7") + "</patchesToDeploy>"
        "<productInstances><instance name=\"SQL01\">" + Patch(kC, "0") + "</instance><instance name=\"SQL02\"/>"
        "</productInstances>"
        "<groupPatches><groupPatch uid=\"" + kA + "\" regionId=\"1\">" + Patch(kB, "2") + Patch(kC, "3") +
        "</groupPatch><groupPatch uid=\"" + kC + "\" regionId=\"9\"/></groupPatches>"
        "<userPatchDeployment userSID=\"S-1-5-21-1\" installationSandbox=\"C:\\sb\" other=\"x\"><patches>" + Patch(kA, "4") +
        "</patches></userPatchDeployment>"
        "<patchesToDeploy><ignored/>" + Patch(kA, "65535") + "</patchesToDeploy>");
    EXPECT_EQ(manifest.GetPatchesToDeploy(), (PatchSpecifierList{Specifier(kB, 1033), Specifier(kA, 7), Specifier(kA, 65535)}));
    ASSERT_EQ(manifest.GetProductInstances().size(), 2u);
    EXPECT_EQ(manifest.GetProductInstances()[0].GetInstanceName(), L"SQL01");
    EXPECT_EQ(manifest.GetProductInstances()[0].GetPatches(), PatchSpecifierList{Specifier(kC, 0)});
    EXPECT_TRUE(manifest.GetProductInstances()[1].GetPatches().empty());
    ASSERT_EQ(manifest.GetGroupPatches().size(), 2u);
    // The group's own uid and region are kept apart from its members, which hold just the nested
    // patches.
    EXPECT_EQ(manifest.GetGroupPatches()[0].GetGroupPatch(), Specifier(kA, 1));
    EXPECT_EQ(manifest.GetGroupPatches()[0].GetMembers(), (PatchSpecifierList{Specifier(kB, 2), Specifier(kC, 3)}));
    EXPECT_TRUE(manifest.GetGroupPatches()[1].GetMembers().empty());
    ASSERT_EQ(manifest.GetUserBasedPatches().size(), 1u);
    EXPECT_EQ(manifest.GetUserBasedPatches()[0].GetUserSid(), L"S-1-5-21-1");
    EXPECT_EQ(manifest.GetUserBasedPatches()[0].GetInstallationSandbox(), L"C:\\sb");
    EXPECT_EQ(manifest.GetUserBasedPatches()[0].GetPatches(), PatchSpecifierList{Specifier(kA, 4)});
}

TEST(MachineManifest, UserDeploymentWithoutPatchesElementEndsAtItsOwnEnd) {
    // The patch stands directly in userPatchDeployment, with no patches element around it, and is
    // still collected. Reading has to stop at the end of userPatchDeployment: if it ran on, kB
    // from the next section would end up in the user's list.
    const auto manifest = Read("<userPatchDeployment userSID=\"S-1-5-21-1\" installationSandbox=\"C:\\sb\">" +
                               Patch(kA, "1") + "</userPatchDeployment><patchesToDeploy>" + Patch(kB, "2") +
                               "</patchesToDeploy>");
    ASSERT_EQ(manifest.GetUserBasedPatches().size(), 1u);
    EXPECT_EQ(manifest.GetUserBasedPatches()[0].GetPatches(), PatchSpecifierList{Specifier(kA, 1)});
    EXPECT_EQ(manifest.GetPatchesToDeploy(), PatchSpecifierList{Specifier(kB, 2)});
}

TEST(MachineManifest, AllPatchSpecifiersAreSortedOnceWithServicePacksLast) {
    // Eight specifiers go in and five come out. kA with region 2, kB with region 5 and kC with
    // region 1 each occur twice, in different sections, and are kept once. Equal GUIDs are ordered
    // by region, so kA 1 precedes kA 2. The service pack has the smallest GUID text and is read
    // first, yet it must come last.
    const auto manifest = Read(
        "<patchesToDeploy>" + Patch(kServicePack, "0") + Patch(kC, "1") + Patch(kA, "2") + "</patchesToDeploy>"
        "<productInstances><instance name=\"SQL01\">" + Patch(kA, "2") + Patch(kA, "1") + "</instance></productInstances>"
        "<groupPatches><groupPatch uid=\"" + kB + "\" regionId=\"5\">" + Patch(kC, "1") + "</groupPatch></groupPatches>"
        "<userPatchDeployment userSID=\"S\" installationSandbox=\"X\"><patches>" + Patch(kB, "5") +
        "</patches></userPatchDeployment>");
    EXPECT_EQ(manifest.GetAllPatchSpecifiers(),
              (PatchSpecifierList{Specifier(kA, 1), Specifier(kA, 2), Specifier(kB, 5), Specifier(kC, 1), Specifier(kServicePack, 0)}));
}

TEST(MachineManifest, InvalidOperationsHaveTheirMessages) {
    // Shared by two rows: one patch lacks its regionId, one groupPatch lacks its uid, and both
    // give the same text.
    const std::wstring missingPatchAttribute = L"At least one required attribute 'uid' or 'regionId' was not found.";
    const struct {
        std::string xml;
        std::wstring message;
    } cases[] = {
        {"<manifest machineName=\"H\"/>", L"Unexpected root element 'manifest' in machine manifest part"},
        {"<machineManifest/>", L"Missing machineName attribute"},
        {"<machineManifest machineName=\"H\"><patchesToDeploy><patch uid=\"" + std::string(kA) +
             "\"/></patchesToDeploy></machineManifest>",
         missingPatchAttribute},
        {"<machineManifest machineName=\"H\"><groupPatches><groupPatch regionId=\"1\"/></groupPatches></machineManifest>",
         missingPatchAttribute},
        {"<machineManifest machineName=\"H\"><productInstances><instance>" + Patch(kA, "1") +
             "</instance></productInstances></machineManifest>",
         L"Missing instanceName attribute"},
        // Only the low 16 bits would be kept: region 0 is another language of the patch.
        {"<machineManifest machineName=\"H\"><patchesToDeploy>" + Patch(kA, "65536") + "</patchesToDeploy></machineManifest>",
         L"Region id '65536' of patch '" + std::wstring(kA, kA + 36) + L"' is out of range"},
    };
    for (const auto& c : cases) {
        // The document is added to a failed comparison because several rows expect the same
        // message. In the last row, 65536 is one above the 16-bit maximum and must be reported
        // with the original text.
        EXPECT_EQ(MessageOf<KVCore::CInvalidOperationException>([&] {
                      CMachineManifest::DeSerialize(std::vector<std::uint8_t>(c.xml.begin(), c.xml.end()));
                  }),
                  c.message)
            << c.xml;
    }
}

TEST(MachineManifest, EmptyTextsAreRefusedByTheConstructors) {
    // An instance with an empty name fails differently from one with no name attribute, which is
    // an invalid operation. For userPatchDeployment, a missing attribute ends in the same argument
    // exception as an empty one. The third row lacks the SID and has an empty sandbox; the SID is
    // reported, so it is checked first.
    const struct {
        std::string body;
        std::string rootAttributes;
        const wchar_t* parameter;
    } cases[] = {
        {"", "machineName=\"\"", L"machineName"},
        {"<productInstances><instance name=\"\"/></productInstances>", "machineName=\"H\"", L"instanceName"},
        {"<userPatchDeployment installationSandbox=\"\"/>", "machineName=\"H\"", L"userSID"},
        {"<userPatchDeployment userSID=\"S\"/>", "machineName=\"H\"", L"installationSandbox"},
    };
    for (const auto& c : cases) {
        const auto e = Caught<KVCore::CArgumentException>([&] { Read(c.body, c.rootAttributes); });
        // Stops here when nothing was thrown, since the next line dereferences the caught
        // exception.
        ASSERT_TRUE(e) << c.body;
        EXPECT_EQ(e->GetParamName(), c.parameter) << c.body;
    }
}

TEST(MachineManifest, BadValuesRaiseTheConversionAndXmlExceptions) {
    // Only the common base class is asked for here, so the exact exception type for a bad GUID or
    // a negative region is left open.
    EXPECT_THROW(Read("<patchesToDeploy><patch uid=\"nope\" regionId=\"1\"/></patchesToDeploy>"), KVCore::CException);
    EXPECT_THROW(Read("<patchesToDeploy>" + Patch(kA, "-1") + "</patchesToDeploy>"), KVCore::CException);
    // The section is never closed, so the root's end tag does not match it; an empty buffer has no
    // root at all. Both must surface as XML errors, not as an empty manifest.
    EXPECT_THROW(Read("<patchesToDeploy>"), KVXml::CXmlException);
    EXPECT_THROW(CMachineManifest::DeSerialize(std::vector<std::uint8_t>{}), KVXml::CXmlException);
}

}  // namespace
