/*
 * Checks how the firmware table call finds SMBIOS data and hands it out in the raw Windows layout,
 * a short header followed by the table. Data comes either from a fixture file under the platform
 * root or from a kernel folder, which the test class redirects to an empty temporary one. Tests
 * write one or both sources, call the function, and compare the bytes with what the fixture
 * builder produces for the same machine. Failures are told apart by the last error, which is
 * cleared beforehand where it is checked.
 */
#include "Platform/Windows/System/FirmwareTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport/SmbiosFixture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::SmbiosMachine;
using Orvena::Testing::SmbiosProcessor;
using Orvena::Testing::TempDir;

// Both processors share one ID and differ in serial and socket. The sixteen UUID bytes are all
// different, so a swapped or shifted byte shows up in a comparison.
SmbiosMachine SampleMachine(std::uint8_t major, std::uint8_t minor) {
    SmbiosMachine m;
    m.majorVersion = major;
    m.minorVersion = minor;
    m.systemSerial = "SYS-20831";
    m.baseboardSerial = "BB-9052";
    m.chassisSerial = "CH-4417";
    m.systemUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    m.processors = {SmbiosProcessor{0x178BFBFF00A20F12ull, "A1", "CPU0"},
                    SmbiosProcessor{0x178BFBFF00A20F12ull, "B2", "CPU1"}};
    return m;
}

// Keeps the real machine's firmware out of a test: the kernel folder points to an empty one.
class FirmwareTableTest : public ::testing::Test {
protected:
    void SetUp() override { SetSmbiosKernelTablesFolder(_kernel.Path()); }
    // The folder setting outlives the test object, so it is reset here; otherwise later tests
    // would still look into this test's folder.
    void TearDown() override { SetSmbiosKernelTablesFolder({}); }

    // Asks for the size with no buffer, then fetches into a buffer of exactly that size. When the
    // call fails, both results are 0 and the string comes back empty, so callers check its size
    // before they read the header.
    std::string Fetch() {
        const UINT size = GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0);
        std::string bytes(size, '\0');
        EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, bytes.data(), size), size);
        return bytes;
    }

    // GoogleTest builds a new object for each test, so no fixture or kernel table carries over
    // from one test to the next.
    ScopedPlatformRoot _root;
    TempDir _kernel;
};

TEST_F(FirmwareTableTest, FixtureComesBackInTheWindowsLayoutThroughTheSizeProtocol) {
    const SmbiosMachine machine = SampleMachine(3, 2);
    Orvena::Testing::WriteSmbiosFixture(machine);
    const std::string expected = Orvena::Testing::BuildRawSmbiosData(machine);

    const UINT size = GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0);
    ASSERT_EQ(size, expected.size());
    std::string buffer(size, 'x');
    SetLastError(0);
    // One byte too few: the result is the size needed, not a count of bytes copied. A caller has
    // to compare it with its own buffer size to notice that nothing arrived.
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, buffer.data(), size - 1), size);
    EXPECT_EQ(buffer, std::string(size, 'x'));  // nothing copied into a short buffer
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, buffer.data(), size), size);
    EXPECT_EQ(buffer, expected);

    RawSmbiosHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    EXPECT_EQ(header.majorVersion, 3);
    EXPECT_EQ(header.minorVersion, 2);
    // The length counts the table alone, without the header in front of it.
    EXPECT_EQ(header.length, size - sizeof header);
    EXPECT_EQ(buffer.substr(sizeof header), Orvena::Testing::BuildSmbiosTable(machine));
}

TEST_F(FirmwareTableTest, FailuresReturnZeroWithTheLastError) {
    SetLastError(0);
    // Neither a fixture nor a kernel table exists yet, which is reported as not found rather than
    // as bad data.
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_NOT_FOUND));

    Orvena::Testing::WriteSmbiosFixture(SampleMachine(2, 7));
    SetLastError(0);
    // A valid fixture is in place by now, so the failure can only come from the provider.
    EXPECT_EQ(GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));

    // A fixture whose header claims more table than the file holds.
    std::string truncated = Orvena::Testing::BuildRawSmbiosData(SampleMachine(2, 7));
    truncated.resize(truncated.size() - 1);
    Orvena::Testing::WriteFile(SmbiosFixturePath(), truncated);
    SetLastError(0);
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_DATA));
    // Three bytes are too few even for the header, so its length field must not be read from them.
    Orvena::Testing::WriteFile(SmbiosFixturePath(), "abc");
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
}

// The expected revision packs a 2.x version into one byte, major in the high half and minor in the
// low half: 2.7 gives 0x27. For the 3.x cases it is 0.
struct KernelCase {
    const char* label;
    std::uint8_t major, minor;
    std::uint8_t dmiRevision;
};

class KernelTablesTest : public FirmwareTableTest, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(KernelTablesTest, KernelTableGetsItsVersionFromTheEntryPoint) {
    const KernelCase& c = GetParam();
    const SmbiosMachine machine = SampleMachine(c.major, c.minor);
    Orvena::Testing::WriteKernelSmbiosTables(machine, _kernel.Path());
    // No fixture is written under the root, so the kernel folder is the source here.
    const std::string bytes = Fetch();
    ASSERT_GE(bytes.size(), sizeof(RawSmbiosHeader));
    RawSmbiosHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.used20CallingMethod, 0);
    EXPECT_EQ(header.majorVersion, c.major);
    EXPECT_EQ(header.minorVersion, c.minor);
    EXPECT_EQ(header.dmiRevision, c.dmiRevision);
    EXPECT_EQ(bytes.substr(sizeof header), Orvena::Testing::BuildSmbiosTable(machine));
    EXPECT_EQ(header.length, bytes.size() - sizeof header);
}

// The label becomes the end of the test's name, where GoogleTest accepts no dots; hence Smbios27
// and not 2.7.
INSTANTIATE_TEST_SUITE_P(Versions, KernelTablesTest,
                         ::testing::Values(KernelCase{"Smbios22", 2, 2, 0x22}, KernelCase{"Smbios27", 2, 7, 0x27},
                                           KernelCase{"Smbios32", 3, 2, 0}, KernelCase{"Smbios30", 3, 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FirmwareTableTest, LegacyDmiEntryPointAndUnknownOnes) {
    Orvena::Testing::WriteFile(_kernel.Path() / "DMI", Orvena::Testing::BuildSmbiosTable(SampleMachine(2, 0)));
    // Five signature characters and ten zero bytes make 15 bytes, so offset 0x0E is the last one.
    // Its value 0x20 is read as major 2 and minor 0.
    std::string legacy = "_DMI_" + std::string(10, '\0');
    legacy[0x0E] = 0x20;
    Orvena::Testing::WriteFile(_kernel.Path() / "smbios_entry_point", legacy);
    std::string bytes = Fetch();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0);

    // The table file from above stays in place, so the unknown signature alone causes the failure.
    Orvena::Testing::WriteFile(_kernel.Path() / "smbios_entry_point", "_XX_ not an entry point at all....");
    SetLastError(0);
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_DATA));
}

// The two sources differ in version and in system serial, so the comparison shows which of them
// was used.
TEST_F(FirmwareTableTest, TheMachinesFixtureWinsOverTheKernelTable) {
    Orvena::Testing::WriteKernelSmbiosTables(SampleMachine(3, 2), _kernel.Path());
    SmbiosMachine fixture = SampleMachine(2, 4);
    fixture.systemSerial = "FROM-FIXTURE";
    Orvena::Testing::WriteSmbiosFixture(fixture);
    EXPECT_EQ(Fetch(), Orvena::Testing::BuildRawSmbiosData(fixture));
}

}  // namespace
