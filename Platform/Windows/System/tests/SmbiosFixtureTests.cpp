// The SMBIOS fixture generator checked against an independent decoder, so that the tables the
// identification tests feed the agent are tables real firmware could have written.
#include "Platform/TestSupport/SmbiosFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Testing::SmbiosMachine;
using Orvena::Testing::SmbiosProcessor;

// Looks in the usual system folders before those in PATH, because an ordinary user's PATH often
// lacks the sbin folders. An empty path means the tool was not found, and the test then skips
// itself.
std::filesystem::path FindDmidecode() {
    std::vector<std::filesystem::path> folders{"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        std::string folder;
        // Splits at the colons and drops empty entries: "/usr/bin::/opt/x" adds two folders.
        while (std::getline(list, folder, ':'))
            if (!folder.empty()) folders.emplace_back(folder);
    }
    for (const auto& folder : folders) {
        // With an error code, a folder that can't be read counts as no match instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / "dmidecode", ec)) return folder / "dmidecode";
    }
    return {};
}

// One decoded structure: its title line and its "Name: value" lines.
struct Decoded {
    std::string title;
    // Keyed by name, so when a structure prints the same name twice the later value replaces the
    // earlier one.
    std::map<std::string, std::string> fields;
};

// Reads the text line by line. A "Handle 0x" line opens a new structure, the next line that isn't
// blank is its title, and tab-indented lines after that are its fields. The version line goes to
// the caller's string, which stays untouched if no such line appears.
std::vector<Decoded> ParseDmidecode(const std::string& output, std::string& versionLine) {
    std::vector<Decoded> structures;
    std::stringstream lines(output);
    std::string line;
    bool expectTitle = false;
    while (std::getline(lines, line)) {
        if (line.rfind("SMBIOS ", 0) == 0) versionLine = line;
        if (line.rfind("Handle 0x", 0) == 0) {
            structures.emplace_back();
            expectTitle = true;
            continue;
        }
        // Drops the lines before the first handle, which belong to no structure, and keeps a blank
        // line from being taken for a title.
        if (structures.empty() || line.empty()) continue;
        if (expectTitle) {
            structures.back().title = line;
            expectTitle = false;
            continue;
        }
        // The space after the colon matters: a heading such as "Flags:" that only introduces a
        // list has no value and is passed over. In "\tSerial Number: A1" the colon is at 14, so
        // the name is the 13 characters from 1 and the value starts at 16.
        const auto colon = line.find(": ");
        if (line[0] == '\t' && colon != std::string::npos) {
            structures.back().fields[line.substr(1, colon - 1)] = line.substr(colon + 2);
        }
    }
    return structures;
}

// The expected text depends on the version, so each case carries its own. In the 2.2 case
// processors are expected to have no serial number field.
struct VersionCase {
    const char* label;
    std::uint8_t major, minor;
    const char* versionLine;
    const char* uuid;  // as dmidecode prints it: byte-swapped fields from 2.6 on
    bool processorSerials;
};

class SmbiosFixtureDecodeTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SmbiosFixtureDecodeTest, DmidecodeReadsWhatTheGeneratorWrote) {
    const auto dmidecode = FindDmidecode();
    if (dmidecode.empty()) {
        GTEST_SKIP() << "dmidecode is not installed (scripts/install-deps.sh installs it); the generated "
                        "SMBIOS tables are not cross-checked";
    }
    const VersionCase& c = GetParam();
    SmbiosMachine machine;
    machine.majorVersion = c.major;
    machine.minorVersion = c.minor;
    machine.systemManufacturer = "Maker Inc.";
    machine.systemProduct = "Model 7";
    machine.systemSerial = "SYS-20831";
    machine.baseboardSerial = "BB-9052";
    machine.chassisSerial = "CH-4417";
    machine.systemUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    machine.processors = {SmbiosProcessor{0x178BFBFF00A20F12ull, "A1", "CPU0"},
                          SmbiosProcessor{0x0000000000000F21ull, "B2", "CPU1"}};

    Orvena::Testing::TempDir dir;
    const auto dump = dir.Path() / "dump.bin";
    Orvena::Testing::WriteFile(dump, Orvena::Testing::BuildDmidecodeDump(machine));
    // Reading from a dump file keeps this machine's own firmware, and the rights needed to read
    // it, out of the test.
    const auto result = Orvena::Testing::RunProcess(dmidecode, {"--from-dump", dump.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    std::string versionLine;
    const auto structures = ParseDmidecode(result.output, versionLine);
    EXPECT_EQ(versionLine, c.versionLine);
    // Holds pointers into the vector of structures, which therefore must not change or go away
    // while the map is in use.
    std::map<std::string, std::vector<const Decoded*>> byTitle;
    for (const auto& s : structures) byTitle[s.title].push_back(&s);
    // Looking up a missing title adds an empty list, so the size comparison fails cleanly. These
    // checks are ASSERTs because the code below indexes the lists directly.
    ASSERT_EQ(byTitle["System Information"].size(), 1u) << result.output;
    ASSERT_EQ(byTitle["Base Board Information"].size(), 1u) << result.output;
    ASSERT_EQ(byTitle["Chassis Information"].size(), 1u) << result.output;
    ASSERT_EQ(byTitle["Processor Information"].size(), 2u) << result.output;
    ASSERT_EQ(byTitle["End Of Table"].size(), 1u) << result.output;

    const auto& system = byTitle["System Information"][0]->fields;
    EXPECT_EQ(system.at("Manufacturer"), "Maker Inc.");
    EXPECT_EQ(system.at("Product Name"), "Model 7");
    EXPECT_EQ(system.at("Serial Number"), "SYS-20831");
    EXPECT_EQ(system.at("UUID"), c.uuid);
    EXPECT_EQ(byTitle["Base Board Information"][0]->fields.at("Serial Number"), "BB-9052");
    EXPECT_EQ(byTitle["Chassis Information"][0]->fields.at("Serial Number"), "CH-4417");

    const auto& cpu0 = byTitle["Processor Information"][0]->fields;
    const auto& cpu1 = byTitle["Processor Information"][1]->fields;
    EXPECT_EQ(cpu0.at("Socket Designation"), "CPU0");
    // The ID is stored with its lowest byte first, so 0x178BFBFF00A20F12 reads 12 0F A2 00 FF FB
    // 8B 17.
    EXPECT_EQ(cpu0.at("ID"), "12 0F A2 00 FF FB 8B 17");
    EXPECT_EQ(cpu1.at("ID"), "21 0F 00 00 00 00 00 00");
    if (c.processorSerials) {
        EXPECT_EQ(cpu0.at("Serial Number"), "A1");
        EXPECT_EQ(cpu1.at("Serial Number"), "B2");
    } else {
        // Uses count because the field should be absent here, and at would throw.
        EXPECT_EQ(cpu0.count("Serial Number"), 0u);
        EXPECT_EQ(cpu1.count("Serial Number"), 0u);
    }
}

// The same UUID bytes print in stored order for 2.2 and 2.4. For 2.7 and 3.2 the first three
// groups are read lowest byte first, so 00 11 22 33 becomes 33221100, while the last eight bytes
// keep their order.
INSTANTIATE_TEST_SUITE_P(
    Versions, SmbiosFixtureDecodeTest,
    ::testing::Values(
        VersionCase{"Smbios22", 2, 2, "SMBIOS 2.2 present.", "00112233-4455-6677-8899-aabbccddeeff", false},
        VersionCase{"Smbios24", 2, 4, "SMBIOS 2.4 present.", "00112233-4455-6677-8899-aabbccddeeff", true},
        VersionCase{"Smbios27", 2, 7, "SMBIOS 2.7 present.", "33221100-5544-7766-8899-aabbccddeeff", true},
        VersionCase{"Smbios32", 3, 2, "SMBIOS 3.2.0 present.", "33221100-5544-7766-8899-aabbccddeeff", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
