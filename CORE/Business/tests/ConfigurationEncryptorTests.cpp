/*
 * Checks the encryption of the configuration text: what comes back, how long the cipher text is,
 * and which key is in force. Each test starts with a ConfigurationMachine, on which no key setting
 * exists until WriteSetting puts one there. An encryptor takes its key when it is built, so a
 * setting must be written before the encryptor that should use it. Fixed cipher texts pin both the
 * built-in key and a machine's own. The last test follows a change of key up to the
 * ConfigurationManager that loads the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "CORE/Business/ConfigurationEncryptor.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/tests/ConfigurationTestSupport.h"

namespace Orvena::CORE::Testing {
namespace {

// Writes two lower-case digits a byte, the high half first, so the byte 0x3b becomes "3b".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// These 55 bytes fill up to 64 when encrypted, which is why the expected texts below have 128 hex
// digits.
const std::string kSmallXml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Configuration/>";

// A key setting of the machine's own; password bytes (7i+3) mod 256, salt bytes 200..209.
const std::string kMachineSetting =
    "# this machine's key\n"
    "passwyui=VpeBXE5aMXJ7JhzLX42uaAU4sLxHuz8fg3Q9gCcD5yif9iA1/fVCYQixWFJ6HnQNC8jzmC14eZEYdezxy616wUMP6khp7h62+"
    "wIJEBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuA==\n"
    "\n"
    "salt=yMnKy8zNzs/Q0Q==\n";

// The mode is set after writing, so the umask has no say in it. A failed ASSERT leaves only this
// helper; the calling test runs on.
void WriteSetting(const std::string& content, mode_t mode) {
    const auto path = ConfigurationEncryptor::KeySettingPath();
    std::filesystem::create_directories(path.parent_path());
    Orvena::Testing::WriteFile(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ConfigurationEncryptorTest, RoundTripsAnyTextIncludingTheEmptyOne) {
    ConfigurationMachine machine;
    const ConfigurationEncryptor encryptor;
    // The last text is built with its length, so that it keeps the zero byte in the middle.
    for (const std::string& text : {std::string(), kSmallXml, std::string(5000, 'z'), std::string("a\0b", 3)}) {
        const auto cipher = encryptor.Encrypt(text);
        EXPECT_EQ(cipher.size() % 16, 0u);
        EXPECT_GT(cipher.size(), text.size());
        // A second encryptor does the decrypting, so nothing remembered by the first one can be
        // needed.
        EXPECT_EQ(ConfigurationEncryptor().Decrypt(cipher), text);
    }
    // Nothing but the cipher text: no header, no length.
    EXPECT_EQ(encryptor.Encrypt("").size(), 16u);
    // Padding is added even to a full block: 15 bytes fill up to 16, while 16 bytes take a further
    // block and give 32.
    EXPECT_EQ(encryptor.Encrypt(std::string(15, 'a')).size(), 16u);
    EXPECT_EQ(encryptor.Encrypt(std::string(16, 'a')).size(), 32u);
}

// The expected bytes were computed outside the program (Python for the derivation, the openssl
// tool for the cipher). If this changes, files written by earlier builds can no longer be read.
TEST(ConfigurationEncryptorTest, BuiltInKeyStaysTheSame) {
    ConfigurationMachine machine;
    const ConfigurationEncryptor encryptor;
    // Comparing with fixed bytes works because the same text under the same key gives the same
    // cipher text, with no random part.
    EXPECT_EQ(Hex(encryptor.Encrypt(kSmallXml)),
              "3b66fca21868223b58f7bc83195e377686b29ed9caa9f3242eae5de147a06165"
              "d732a8383397377e4e344dc12dcb54dc390573085f08f1766c7df0c10fc35b8b");
    EXPECT_EQ(Hex(encryptor.Encrypt("")), "544e8b0e7051d799f3e657ee934fa392");
}

TEST(ConfigurationEncryptorTest, AMachineKeySettingReplacesTheBuiltInKey) {
    ConfigurationMachine machine;
    // Made before the setting exists, so it is written with the built-in key.
    const auto builtIn = ConfigurationEncryptor().Encrypt(kSmallXml);
    WriteSetting(kMachineSetting, 0600);
    const ConfigurationEncryptor encryptor;
    const auto own = encryptor.Encrypt(kSmallXml);
    EXPECT_EQ(Hex(own),
              "cf6bada7a55521ab8153810c1eff5d15e7e39df1e8eb0f5e5a74f1012f91d41f"
              "3d774e8cd8848184935f0df0a57b4b5a54ca85a5e30d83061946cba2173c0f64");
    EXPECT_EQ(encryptor.Decrypt(own), kSmallXml);
    // What the other key wrote does not decrypt: reported, never garbage text.
    EXPECT_THROW(encryptor.Decrypt(builtIn), ConfigurationEncryptionError);
    // Three bytes are not a whole block. No bytes at all is refused too, since even an empty text
    // encrypts to 16.
    EXPECT_THROW(encryptor.Decrypt({1, 2, 3}), ConfigurationEncryptionError);
    EXPECT_THROW(encryptor.Decrypt({}), ConfigurationEncryptionError);
}

TEST(ConfigurationEncryptorTest, AnUnusableKeySettingIsRefusedWithoutQuotingIt) {
    ConfigurationMachine machine;
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    };
    // The first two cases use the good content, so the mode alone is at fault: 0644 lets everyone
    // read and 0620 lets the group write. The others have mode 0600 and fail on their content.
    const std::vector<Case> cases{
        {"OpenToOthers", kMachineSetting, 0644},
        {"WritableByGroup", kMachineSetting, 0620},
        {"NoSalt", "passweiu=JsbQSX7fVGH2AoyMY74awNS9iDlFue0qd8G5rHeL5zxh4qL5/oXIFPehVBA8FdHFQ0juwP90kQQGumuiw704yMPS7lx"
                   "f5u30+wIJEBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuA==\n",
         0600},
        {"ShortPassword", "pafhubkg=n9KhikG1\nejoo=qQwLk8uOer/X4K==\n", 0600},
        {"UnknownLine", kMachineSetting + "pepper=c2VjcmV0\n", 0600},
        {"Empty", "", 0600},
    };
    for (const auto& c : cases) {
        WriteSetting(c.content, c.mode);
        try {
            // The constructor itself must throw. An exception of another type is not caught below
            // and fails the test.
            ConfigurationEncryptor encryptor;
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ConfigurationEncryptionError& error) {
            const std::string message = error.what();
            // The message has to name the setting's path, so that it can be found, but must hold
            // neither the values used in these cases nor the start of the salt.
            EXPECT_NE(message.find(ConfigurationEncryptor::KeySettingPath().string()), std::string::npos) << message;
            EXPECT_EQ(message.find("c2VjcmV0"), std::string::npos) << message;
            EXPECT_EQ(message.find("yMnK"), std::string::npos) << message;
        }
    }
}

TEST(ConfigurationEncryptorTest, AFileOfAnotherKeyIsReportedAsCorrupt) {
    ConfigurationMachine machine;
    // Written while no setting exists, so with the built-in key. The setting that follows makes
    // the manager try the other one.
    ConfigurationMachine::WriteEncrypted(ConfigurationMachine::ConfigFile(),
                                         Xml({"1", "2", "3", {"https://a.cfgsecret.example"}}));
    WriteSetting(kMachineSetting, 0600);
    EXPECT_THROW(ConfigurationManager{machine.Db()}, std::logic_error);
    EXPECT_TRUE(machine.Logged("is corrupt: Unable to decrypt the configuration"));
    machine.ExpectNoConfigurationInLog();
}

}  // namespace
}  // namespace Orvena::CORE::Testing
