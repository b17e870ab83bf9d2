#pragma once
// Reading packed and encrypted uploads back with tools of their own: the key setting a test
// gives the machine, `openssl enc -d` with the key and IV derived from it, and Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/AgentKey.h"
#include "Platform/AgentCommon/SymmetricAlgorithm.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Testing {

// A key setting of the machine with a password and salt of the test's own; the AES key and IV
// they give, as hex for `openssl enc -K -iv`.
struct KnownKey {
    std::string keyHex;
    std::string ivHex;
};

inline KnownKey WriteKnownKeySetting() {
    std::string password(Common::AgentKey::kPasswordLength, '\0');
    std::string salt(Common::AgentKey::kSaltLength, '\0');
    for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>(i * 7 + 3);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(0xA0 + i);
    const std::filesystem::path path = Common::AgentKey::SettingPath();
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path, "password=" + Common::Base64Encode(password) + "\nsalt=" + Common::Base64Encode(salt) + "\n");
    ::chmod(path.c_str(), 0600);

    std::array<std::uint8_t, 48> derived{};
    EXPECT_TRUE(Common::DerivePasswordBytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                                            reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size(),
                                            Common::AgentKey::kIterations, derived.data(), derived.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    KnownKey key;
    for (std::size_t i = 0; i < derived.size(); ++i) {
        std::string& target = i < 32 ? key.keyHex : key.ivHex;
        target += kHex[derived[i] >> 4];
        target += kHex[derived[i] & 15];
    }
    return key;
}

// `openssl enc -d -aes-256-cbc` of `input` into `output`; true when it succeeded.
inline bool DecryptWithOpenssl(const KnownKey& key, const std::filesystem::path& input,
                               const std::filesystem::path& output) {
    const auto result = RunProcess("/usr/bin/openssl", {"enc", "-d", "-aes-256-cbc", "-K", key.keyHex, "-iv", key.ivHex,
                                                        "-in", input.string(), "-out", output.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.exitStatus == 0;
}

// The entries of a ZIP archive as Python's zipfile reads them: name to content, and the
// compression method of each ("8" is deflate).
struct ZipContent {
    std::map<std::string, std::string> files;
    std::map<std::string, int> methods;
};

inline ZipContent ReadZip(const std::filesystem::path& zip) {
    static constexpr const char* kScript =
        "import base64, json, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "    z.testzip()\n"
        "    print(json.dumps({i.filename: [base64.b64encode(z.read(i)).decode(), i.compress_type]"
        " for i in z.infolist()}))\n";
    const auto result = RunProcess("/usr/bin/python3", {"-c", kScript, zip.string()});
    ZipContent content;
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    if (result.exitStatus != 0) return content;
    const nlohmann::json entries = nlohmann::json::parse(result.output);
    for (const auto& [name, entry] : entries.items()) {
        content.files[name] = Common::Base64Decode(entry[0].get<std::string>());
        content.methods[name] = entry[1].get<int>();
    }
    return content;
}

}  // namespace Orvena::Testing
