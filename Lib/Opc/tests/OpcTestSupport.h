#pragma once
// Packages for the container's tests, made by the signed-package maker from parts written
// into a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "Lib/Opc/Opc.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/PackageMaker.h"
#include "Platform/TestSupport/TestSupport.h"

namespace OpcTesting {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
        Orvena::Testing::TrustRootCertificate(certificates.Der("root"));
    }

    static std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }
    // The recipe keys that sign with one of the test certificates.
    static std::string SignedBy(const std::string& name) {
        const auto& certificates = Orvena::Testing::GetCodeSigningCertificates();
        return "\"certificate\": " + Quoted(certificates.Pem(name)) + ", \"key\": " + Quoted(certificates.Key(name));
    }
    static std::string KeyOf(const std::string& name) {
        return Quoted(Orvena::Testing::GetCodeSigningCertificates().Key(name));
    }

    // Writes the parts into a fresh folder and makes a package from them; `recipe` is the
    // inside of the recipe's JSON object.
    std::filesystem::path Make(const std::map<std::string, std::string>& parts, const std::string& recipe) {
        const auto partsDir = m_temp.Path() / ("parts" + std::to_string(m_count));
        for (const auto& [name, content] : parts) {
            std::filesystem::create_directories((partsDir / name).parent_path());
            Orvena::Testing::WriteFile(partsDir / name, content);
        }
        std::filesystem::create_directories(partsDir);
        const auto out = m_temp.Path() / ("package" + std::to_string(m_count++) + ".zip");
        Orvena::Testing::MakePackage(partsDir, "{" + recipe + "}", out);
        return out;
    }

    static Opc::CertificateValidator Trusted() { return Opc::IsCertificateChainTrusted; }

    Orvena::Testing::ScopedPlatformRoot m_root;
    Orvena::Testing::TempDir m_temp;
    int m_count = 0;
};

// The message of the exception that opening throws, or "" when it opens.
template <class Container = Opc::COpc>
std::wstring OpenFailure(const std::filesystem::path& package, Opc::CertificateValidator validator) {
    try {
        Container container(package.wstring(), std::move(validator), true);
    } catch (const KVCore::CException& e) {
        return e.GetMessage();
    }
    return L"";
}

inline std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace OpcTesting
