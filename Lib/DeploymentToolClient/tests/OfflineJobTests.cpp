/*
 * Checks the written job file byte for byte, through an independent XML parser, and after
 * failures. Each test serializes to a Windows path and inspects the result through the matching
 * host path below the fixture's root. Counting the entries in the folder shows whether a temporary
 * file was left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Lib/DeploymentToolClient/OfflineJob.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using DeploymentToolClient::COfflineJob;
using Orvena::Testing::ReadFile;
using Orvena::Testing::RunProcess;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

class OfflineJobTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root.Path() / "drive_c" / "Tool"); }
    // Names the same file as path below: drive_c under the root is what the code under test sees
    // as C:. The two must be changed together.
    std::filesystem::path Host() const { return root.Path() / "drive_c" / "Tool" / "offlineDeploymentToolCommand.xml"; }
    const std::wstring path = L"C:\\Tool\\offlineDeploymentToolCommand.xml";
    ScopedPlatformRoot root;
};

COfflineJob Job(std::wstring command, std::wstring parameters, std::wstring directory) {
    COfflineJob job;
    job.command = std::move(command);
    job.parameters = std::move(parameters);
    job.currentDirectory = std::move(directory);
    return job;
}

TEST_F(OfflineJobTest, WritesTheDeclarationAndOneEmptyElementInAttributeOrder) {
    Job(L"C:\\Sandbox\\KVDeploy.exe", L"/relaunch \"a & b\" <x>", L"C:\\Sandbox").Serialize(path);
    // The expected text begins with the UTF-8 byte order mark, EF BB BF. Quotes, ampersands and
    // angle brackets in the parameters must appear as entities, while backslashes stay as they
    // are.
    EXPECT_EQ(ReadFile(Host()),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<offlineJob parameters=\"/relaunch &quot;a &amp; b&quot; &lt;x&gt;\" "
              "command=\"C:\\Sandbox\\KVDeploy.exe\" currentDirectory=\"C:\\Sandbox\" />");
}

TEST_F(OfflineJobTest, RewritingLeavesOnlyTheSecondJobAndEmptyFieldsStayAttributes) {
    Job(L"C:\\first.exe", L"-one", L"C:\\").Serialize(path);
    Job(L"C:\\second.exe", L"", L"").Serialize(path);
    EXPECT_EQ(ReadFile(Host()),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<offlineJob parameters=\"\" command=\"C:\\second.exe\" currentDirectory=\"\" />");
    // One entry means the temporary file was moved, not copied, over the first job.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host().parent_path()), {}), 1);
}

// Exact bytes matter less here than meaning: the parser must give back what was put in. The
// accented letter U+00E9 is expected as its two UTF-8 bytes, C3 A9, and the apostrophes and inner
// quotes must survive as well.
TEST_F(OfflineJobTest, AnXmlReaderReadsQuotesAndAmpersandsBackUnchanged) {
    const std::wstring parameters = L"/sandbox \"C:\\x y\" /id 'a&b' \u00e9";
    Job(L"C:\\KV & Co\\KVDeploy.exe", parameters, L"C:\\\"q\"").Serialize(path);
    const auto result = RunProcess("/usr/bin/python3",
                                   {"-c",
                                    "import sys, xml.etree.ElementTree as E\n"
                                    "a = E.parse(sys.argv[1]).getroot().attrib\n"
                                    "sys.stdout.write(a['parameters'] + '|' + a['command'] + '|' + a['currentDirectory'])",
                                    Host().string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(result.output, "/sandbox \"C:\\x y\" /id 'a&b' \xC3\xA9|C:\\KV & Co\\KVDeploy.exe|C:\\\"q\"");
}

// The first job supplies a known good file. The second fails after its temporary file has been
// opened, so the unchanged text shows that the target was not touched, and the count of one shows
// that the temporary was removed.
TEST_F(OfflineJobTest, AFailedWriteLeavesTheEarlierFileWhole) {
    Job(L"C:\\first.exe", L"-one", L"C:\\").Serialize(path);
    const std::string before = ReadFile(Host());
    // A control character is no XML: the writer refuses it half-way through the element.
    EXPECT_THROW(Job(L"C:\\x.exe", L"bad \x01 text", L"C:\\").Serialize(path), KVXml::CXmlException);
    EXPECT_EQ(ReadFile(Host()), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host().parent_path()), {}), 1);
}

TEST_F(OfflineJobTest, AnEmptyPathIsRefused) {
    try {
        Job(L"a", L"b", L"c").Serialize(L"");
        // Reached only if Serialize returns; the empty path must be refused before any file name
        // is derived from it.
        FAIL();
    } catch (const KVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"offlineJobFilePath");
    }
}

}  // namespace
