/*
 * Tests how CDeployerMarshaling turns manifests and patch entries into fixed-size records linked
 * by pointers and counts. A marshaled manifest is a block: its header describes instances, groups
 * and patches to deploy, and its pointers lead into one shared storage vector. Marshal and
 * MarshalMachineManifest2 differ in whether group members are stored. The tests trace patches by
 * the first number of their GUID and check that overlong names and too small storage end in a
 * CArgumentException.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Deployment/KVDeployment/DeployerMarshaling.h"
#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace {

using namespace KVDeployment;
using KVDeployment::Testing::Caught;
using patchCatalogData::CPatchSpecifier;

// Sets Data1 and leaves the rest of the GUID zero, so a test can recognise a patch by one number.
CPatchSpecifier Specifier(std::uint32_t data1, std::uint16_t region) {
    KVWin32::GUID guid{};
    guid.Data1 = data1;
    return {guid, region};
}

// Reads count records in a row starting at first, which may point into the middle of a block's
// storage. The block has to outlive the call, and count must not exceed what is stored there.
std::vector<std::uint32_t> Data1Of(const Records::PatchSpecifierRecord* first, std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(first[i].patchId.Data1);
    return out;
}

// Stops at the first null, so the field must be terminated. Taking the array by reference admits
// only fields of exactly kNameUnits units.
std::u16string FieldText(const char16_t (&field)[Records::kNameUnits]) { return std::u16string(field); }

// The parameter and message of a CArgumentException.
std::pair<std::wstring, std::wstring> ArgumentFault(const std::function<void()>& call) {
    const auto e = Caught<KVCore::CArgumentException>(call);
    // When nothing was caught both strings are empty, so the callers' checks for a name or text
    // fail instead of dereferencing nothing.
    if (!e) return {};
    return {e->GetParamName(), e->GetMessage()};
}

TEST(DeployerMarshaling, NamesFillTheirFieldsUpTo255Units) {
    const std::wstring fits(255, L'm');
    const auto block = CDeployerMarshaling::Marshal(CMachineManifest(fits, {Specifier(1, 0)}, {}, {}, {}));
    // Index 254 holds the last of the 255 characters and index 255 the terminator.
    EXPECT_EQ(block->Get()->machineName[254], u'm');
    EXPECT_EQ(block->Get()->machineName[255], u'\0');

    // The manifest has no patches or instances, so the machine name is the one thing that can be
    // refused.
    const auto tooLong = ArgumentFault([] { CDeployerMarshaling::Marshal(CMachineManifest(std::wstring(256, L'm'), {}, {}, {}, {})); });
    EXPECT_EQ(tooLong.first, L"in");
    EXPECT_NE(tooLong.second.find(L"Machine name too long."), std::wstring::npos);

    const CProductInstancePatches longInstance(std::wstring(256, L'i'), {});
    const auto instance = ArgumentFault([&] {
        CDeployerMarshaling::MarshalMachineManifest2(CMachineManifest(L"H", {}, {longInstance}, {}, {}));
    });
    EXPECT_EQ(instance.first, L"in");
    EXPECT_NE(instance.second.find(L"Instance name too long."), std::wstring::npos);

    // A character outside the basic plane takes two units: 127 of them fit, 128 do not.
    KVDeploy::CPatchSpecifierEntry entry{Specifier(1, 0), std::wstring(127, L'\U0001F600'), std::nullopt, 1};
    // The limit counts UTF-16 units after conversion: 127 * 2 = 254 fits, while 128 * 2 = 256
    // exceeds 255.
    EXPECT_EQ(FieldText(CDeployerMarshaling::Marshal(entry).instanceName).size(), 254u);
    entry.instanceName = std::wstring(128, L'\U0001F600');
    EXPECT_NE(ArgumentFault([&] { CDeployerMarshaling::Marshal(entry); }).second.find(L"Instance name too long."),
              std::wstring::npos);
    // The overlong instance name has to go first, or its error could be reported in place of the
    // one for the file name.
    entry.instanceName.reset();
    entry.fileNameOverride = std::wstring(256, L'f');
    EXPECT_NE(ArgumentFault([&] { CDeployerMarshaling::Marshal(entry); }).second.find(L"File name override too long."),
              std::wstring::npos);
}

TEST(DeployerMarshaling, ManifestWithoutInstancesOrGroupsHoldsOnlyThePatchesToDeploy) {
    const CMachineManifest manifest(L"machineNameIgnored", {Specifier(1, 1), Specifier(2, 2)}, {}, {}, {});
    // With no groups to leave out, both forms must give the same result.
    for (const auto& block : {CDeployerMarshaling::Marshal(manifest), CDeployerMarshaling::MarshalMachineManifest2(manifest)}) {
        EXPECT_EQ(FieldText(block->Get()->machineName), u"machineNameIgnored");
        EXPECT_EQ(block->Get()->instanceCount, 0u);
        EXPECT_EQ(block->Get2()->groupCount, 0u);
        ASSERT_EQ(block->Get()->patchCount, 2u);
        // Nothing is stored ahead of the patches to deploy here, so they start at the beginning of
        // the storage.
        EXPECT_EQ(block->Get()->patches, block->GetStorage().data());
        EXPECT_EQ(Data1Of(block->Get()->patches, 2), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(block->Get()->patches[1].regionId, 2);
    }
}

TEST(DeployerMarshaling, StorageHoldsInstancePatchesThenGroupMembersThenPatchesToDeploy) {
    const CMachineManifest manifest(L"H", {Specifier(1, 0)},
                                    {CProductInstancePatches(L"A", {Specifier(10, 0), Specifier(11, 0)}), CProductInstancePatches(L"B", {Specifier(12, 0)})},
                                    {CGroupPatch(Specifier(20, 0), {Specifier(21, 0)}), CGroupPatch(Specifier(30, 3), {})}, {});
    const auto second = CDeployerMarshaling::MarshalMachineManifest2(manifest);
    std::vector<std::uint32_t> storage;
    for (const auto& record : second->GetStorage()) storage.push_back(record.patchId.Data1);
    // Instance A gives 10 and 11, B gives 12, the first group gives its member 21, and the patch
    // to deploy, 1, comes last. The group patches 20 and 30 are absent because they sit in the
    // group records themselves.
    EXPECT_EQ(storage, (std::vector<std::uint32_t>{10, 11, 12, 21, 1}));
    const auto& header = *second->Get2();
    ASSERT_EQ(header.manifest.instanceCount, 2u);
    EXPECT_EQ(FieldText(header.manifest.instances[1].instanceName), u"B");
    // B's pointer has to skip A's two patches; a pointer to the start of the storage would give
    // 10.
    EXPECT_EQ(Data1Of(header.manifest.instances[1].patches, header.manifest.instances[1].patchCount),
              std::vector<std::uint32_t>{12});
    ASSERT_EQ(header.groupCount, 2u);
    EXPECT_EQ(header.groups[0].groupPatch.patchId.Data1, 20u);
    EXPECT_EQ(Data1Of(header.groups[0].members, header.groups[0].memberCount), std::vector<std::uint32_t>{21});
    // A group without members keeps its record, with a count of zero.
    EXPECT_EQ(header.groups[1].memberCount, 0u);
    EXPECT_EQ(header.groups[1].groupPatch.regionId, 3);

    // The first form leaves the group members out.
    const auto first = CDeployerMarshaling::Marshal(manifest);
    // Three instance patches and one patch to deploy make 4; member 21 is missing, so the patch to
    // deploy moves up by one place.
    EXPECT_EQ(first->GetStorage().size(), 4u);
    EXPECT_EQ(Data1Of(first->Get()->patches, 1), std::vector<std::uint32_t>{1});
}

TEST(DeployerMarshaling, EntriesAndVectors) {
    const KVDeploy::CPatchSpecifierEntry bare{Specifier(5, 9), std::nullopt, std::nullopt, -7};
    const auto record = CDeployerMarshaling::Marshal(bare);
    EXPECT_EQ(record.patchId.Data1, 5u);
    EXPECT_EQ(record.regionId, 9);
    EXPECT_EQ(record.statusId, -7);
    EXPECT_EQ(record.zero, 0u);
    const std::u16string zeros(Records::kNameUnits, u'\0');
    // Compares the whole field and not just the text up to the first null, so leftovers behind a
    // terminator would show.
    EXPECT_EQ(std::u16string(record.instanceName, Records::kNameUnits), zeros);
    EXPECT_EQ(std::u16string(record.fileNameOverride, Records::kNameUnits), zeros);

    std::vector<Records::MarshaledPatchWithFile> entries(3);
    std::size_t index = 1;
    // The index is both input and output: writing starts at 1, the two entries take places 1 and
    // 2, and it ends at 3. The returned pointer is that of the first record written.
    const auto* first = CDeployerMarshaling::MarshalVector({bare, bare}, entries, index);
    EXPECT_EQ(first, entries.data() + 1);
    EXPECT_EQ(index, 3u);
    // The index now equals the size of the storage, so even a single entry is refused.
    const auto full = ArgumentFault([&] { CDeployerMarshaling::MarshalVector({bare}, entries, index); });
    EXPECT_EQ(full.first, L"storage");
    EXPECT_NE(full.second.find(L"Storage not large enough."), std::wstring::npos);

    std::vector<Records::PatchSpecifierRecord> storage(1);
    index = 0;
    // Two specifiers do not fit one place; the overload for plain patches keeps the same limit.
    EXPECT_THROW(CDeployerMarshaling::MarshalVector(PatchSpecifierList{Specifier(1, 0), Specifier(2, 0)}, storage, index),
                 KVCore::CArgumentException);
}

}  // namespace
