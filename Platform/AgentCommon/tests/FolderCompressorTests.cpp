// Folders packed for upload, read back with Python's zipfile; the file encryption read back
// with `openssl enc -d`; the move into the outbox; the names of the folders the server asks for.
#include "Platform/AgentCommon/FolderCompressor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "Platform/AgentCommon/AgentEncryptFile.h"
#include "Platform/AgentCommon/DiagnosisTypeSerializer.h"
#include "Platform/AgentCommon/Outbox.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/tests/PackedFileSupport.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common {
namespace {

namespace fs = std::filesystem;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;

// A fixed seed gives the same bytes on every run, so a failure can be repeated; such bytes hardly
// compress.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. Members are
// destroyed in reverse order, the temporary folder before the root.
class PackedUploadTest : public ::testing::Test {
protected:
    Orvena::Testing::ScopedPlatformRoot _root;
    Orvena::Testing::TempDir _temp;
};

TEST_F(PackedUploadTest, RegularFilesGoInDeflatedByRelativeNameAndLinksStayOut) {
    const fs::path folder = _temp.Path() / "Logs";
    // The random part stays near 300,000 bytes when deflated, while the run of one letter shrinks
    // to almost nothing. The two add up to 500,000, so the size limit at the end fails if the data
    // were merely stored.
    WriteFile(folder / "agent.log", RandomBytes(300'000, 1) + std::string(200'000, 'a'));
    WriteFile(folder / "sub" / "deeper" / "x.txt", "inner");
    WriteFile(folder / "empty", "");
    WriteFile(_temp.Path() / "outside.txt", "secret");
    fs::create_directories(_temp.Path() / "outsideFolder");
    WriteFile(_temp.Path() / "outsideFolder" / "y.txt", "also outside");
    fs::create_symlink(_temp.Path() / "outside.txt", folder / "link.txt");
    fs::create_directory_symlink(_temp.Path() / "outsideFolder", folder / "linkFolder");
    const fs::path zip = _temp.Path() / "out.zip";
    // The target already exists, so compressing must replace it, not append to it or refuse.
    WriteFile(zip, "an earlier archive");

    ASSERT_TRUE(FolderCompressor::CompressFolder(folder.string(), zip.string()));
    const auto content = Orvena::Testing::ReadZip(zip);
    // The whole map is compared, so a followed link would show up as an extra entry and fail.
    // Names are relative to the packed folder, without a leading Logs, and use forward slashes.
    const std::map<std::string, std::string> expected{{"agent.log", ReadFile(folder / "agent.log")},
                                                      {"sub/deeper/x.txt", "inner"},
                                                      {"empty", ""}};
    EXPECT_EQ(content.files, expected);
    // In the ZIP format method 8 is deflate and 0 is stored.
    EXPECT_EQ(content.methods.at("agent.log"), 8);
    EXPECT_LT(fs::file_size(zip), 500'000u);
}

TEST_F(PackedUploadTest, AnEmptyFolderGivesAnEmptyArchiveAndAMissingOneNone) {
    fs::create_directories(_temp.Path() / "empty");
    const fs::path zip = _temp.Path() / "empty.zip";
    ASSERT_TRUE(FolderCompressor::CompressFolder((_temp.Path() / "empty").string(), zip.string()));
    EXPECT_TRUE(Orvena::Testing::ReadZip(zip).files.empty());

    // A second target path, because empty.zip now exists and could not show that a failed call
    // creates nothing.
    const fs::path none = _temp.Path() / "none.zip";
    EXPECT_FALSE(FolderCompressor::CompressFolder((_temp.Path() / "missing").string(), none.string()));
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(PackedUploadTest, EncryptedFilesDecryptWithTheDerivedKeyAndIv) {
    // The setting must be in place before the first encryption: AgentEncryptFile is given no key
    // and has to find it itself. The returned key goes to openssl, so both sides must agree on key
    // and IV.
    const auto key = Orvena::Testing::WriteKnownKeySetting();
    // Sizes around the cipher's block and the encryptor's buffer.
    for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{65'536},
                                   std::size_t{200'001}}) {
        const fs::path plain = _temp.Path() / "plain";
        const fs::path encrypted = _temp.Path() / "encrypted";
        const fs::path decrypted = _temp.Path() / "decrypted";
        WriteFile(plain, RandomBytes(size, static_cast<unsigned>(size)));
        ASSERT_TRUE(AgentEncryptFile(plain.string(), encrypted.string())) << size;
        // Padding always adds 1 to 16 bytes, so a full block gains another: 0 and 15 give 16, 16
        // gives 32, 65,536 gives 65,552 and 200,001 gives 200,016. An exact match also leaves no
        // room for a header before the ciphertext.
        EXPECT_EQ(fs::file_size(encrypted), (size / 16 + 1) * 16) << size;
        ASSERT_TRUE(Orvena::Testing::DecryptWithOpenssl(key, encrypted, decrypted)) << size;
        EXPECT_EQ(ReadFile(decrypted), ReadFile(plain)) << size;
    }
}

TEST_F(PackedUploadTest, EncryptionFailuresLeaveNoTarget) {
    const fs::path target = _temp.Path() / "target";
    EXPECT_FALSE(AgentEncryptFile((_temp.Path() / "missing").string(), target.string()));
    EXPECT_FALSE(fs::exists(target));

    // A key setting that other accounts can read protects nothing: refused.
    Orvena::Testing::WriteKnownKeySetting();
    // Adding keeps the other permission bits, so this one bit is all that changes in the setting
    // just written.
    fs::permissions(AgentKey::SettingPath(), fs::perms::others_read, fs::perm_options::add);
    WriteFile(_temp.Path() / "plain", "text");
    EXPECT_FALSE(AgentEncryptFile((_temp.Path() / "plain").string(), target.string()));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(PackedUploadTest, MoveToOutboxReplacesAFileOfTheSameNameAndFailsWhereItCannotWrite) {
    const fs::path data = Paths(Paths::Data, true).AppData();
    const fs::path outbox = Paths(Paths::Outbox, true).AppData();
    WriteFile(outbox / "a_5.zipcore", "old");
    WriteFile(data / "a_5.zipcore", "new");
    ASSERT_TRUE(MoveToOutbox((data / "a_5.zipcore").string()));
    EXPECT_EQ(ReadFile(outbox / "a_5.zipcore"), "new");
    EXPECT_FALSE(fs::exists(data / "a_5.zipcore"));

    // A plain file in place of the folder makes the move fail for any user, whereas permission
    // bits would not stop root. The source must then survive, or the packed upload would be lost.
    fs::remove_all(outbox);
    WriteFile(outbox, "a file where the outbox should be");
    WriteFile(data / "b_5.zipcore", "kept");
    EXPECT_FALSE(MoveToOutbox((data / "b_5.zipcore").string()));
    EXPECT_EQ(ReadFile(data / "b_5.zipcore"), "kept");
}

TEST(DiagnosisTypeSerializerTest, KnownNamesInAnyLetterCase) {
    // Only letter case is forgiven. A prefix, a leading space, a trailing newline and a digit all
    // give Invalid, so text is neither trimmed nor read as the number of an enumerator.
    const std::pair<std::string, DiagnosisType> cases[] = {
        {"Logs", DiagnosisType::Logs},        {"LOGS", DiagnosisType::Logs},         {"diagnosis", DiagnosisType::Diagnosis},
        {"Data", DiagnosisType::Data},        {"dAtA", DiagnosisType::Data},         {"", DiagnosisType::Invalid},
        {"Log", DiagnosisType::Invalid},      {" Logs", DiagnosisType::Invalid},     {"0", DiagnosisType::Invalid},
        {"Logs\n", DiagnosisType::Invalid},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(DiagnosisTypeSerializer::StringToDiagnosisType(text), type) << text;
}

}  // namespace
}  // namespace Orvena::Common
