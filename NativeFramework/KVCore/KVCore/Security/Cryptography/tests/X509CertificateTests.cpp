/*
 * Exercises certificates, system stores and chain building against prepared test certificates.
 * Certificate wraps DER bytes, while AddToSystemStore and TrustRoot fill the machine's stores
 * through the platform calls, so what CX509Store and CX509Chain see depends on what a test
 * installed first. The fixture holds a platform root for the length of each test. The chain tests
 * vary one thing at a time: which root is trusted, what the clock says, or whether roots are
 * handed to the chain directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/HashAlgorithm.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Chain.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Store.h"
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/tests/CertificateMaterial.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;
using namespace KVCore::Security::Cryptography;
using namespace CryptoTesting;
using Bytes = std::vector<std::uint8_t>;

CX509Certificate Certificate(const Bytes& der) { return CX509Certificate(der.data(), static_cast<std::uint32_t>(der.size())); }

// Puts a certificate into a system store of this machine, as an administrator would.
void AddToSystemStore(const Bytes& der, const wchar_t* store, Platform::DWORD location) {
    Platform::HCERTSTORE handle = Platform::CertOpenStore(Platform::CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store);
    // ASSERT leaves only this helper. The calling test is marked as failed but goes on running.
    ASSERT_NE(handle, nullptr);
    // With the replace option, adding a certificate that the store already holds succeeds as well.
    ASSERT_TRUE(Platform::CertAddEncodedCertificateToStore(handle, Platform::X509_ASN_ENCODING, der.data(),
                                                           static_cast<Platform::DWORD>(der.size()),
                                                           Platform::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    Platform::CertCloseStore(handle, 0);
}

// Being in the machine's Root store is what makes a root trusted for the chains built below.
void TrustRoot(const Bytes& der) { AddToSystemStore(der, L"Root", Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE); }

class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override { Material(); }
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_F(CertificateTest, ThumbprintNamesAndCopies) {
    const auto& m = Material();
    CX509Certificate signer = Certificate(m.signerDer);
    EXPECT_EQ(CConvert::ToHexString(signer.GetThumbprint()), CString::FromUtf8(m.signerThumbprintHex));
    // The thumbprint is the SHA-1 of the whole DER encoding, checked here by computing it
    // separately from the hex text in the material.
    EXPECT_EQ(signer.GetThumbprint(), CSha1().ComputeHash(m.signerDer));
    EXPECT_EQ(signer.GetName(false), L"Package Signer");
    // The argument true asks for the issuer's name, false for the subject's. The signer was issued
    // by the test root.
    EXPECT_EQ(signer.GetName(true), L"Orvena Test Root");

    CX509Certificate copy = signer;
    EXPECT_EQ(copy.GetThumbprint(), signer.GetThumbprint());
    CX509Certificate moved = std::move(copy);
    EXPECT_EQ(moved.GetThumbprint(), signer.GetThumbprint());

    std::wstring base64;
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const Bytes& d = m.rootDer;
        for (std::size_t i = 0; i < d.size(); i += 3) {
            // Packs three bytes into 24 bits, which are read back as four 6-bit indexes. The bytes
            // 30 82 03 in hex give 12, 8, 8 and 3, or "MIID". Missing bytes at the end count as 0
            // here, and "=" takes the place of the characters that would hold nothing else.
            const std::uint32_t n = (d[i] << 16) | ((i + 1 < d.size() ? d[i + 1] : 0) << 8) | (i + 2 < d.size() ? d[i + 2] : 0);
            base64 += alphabet[(n >> 18) & 63];
            base64 += alphabet[(n >> 12) & 63];
            base64 += i + 1 < d.size() ? alphabet[(n >> 6) & 63] : L'=';
            base64 += i + 2 < d.size() ? alphabet[n & 63] : L'=';
        }
    }
    EXPECT_EQ(CX509Certificate(base64).GetName(false), L"Orvena Test Root");

    // The signer's thumbprint and names were already read above, so anything kept from the first
    // certificate would show up in the next two checks.
    signer.Create(m.secondDer.data(), static_cast<std::uint32_t>(m.secondDer.size()));
    EXPECT_EQ(signer.GetName(false), L"Second Signer");
    EXPECT_EQ(signer.GetThumbprint(), CSha1().ComputeHash(m.secondDer)) << "Create empties the cache";
}

TEST_F(CertificateTest, ConstructionFailures) {
    auto empty = Catch<CArgumentException>([] { CX509Certificate(std::wstring()); });
    EXPECT_EQ(empty.GetParamName(), L"value");
    EXPECT_NE(empty.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
    // The cast picks the constructor that takes a certificate context.
    EXPECT_EQ(Catch<CArgumentNullException>([] { CX509Certificate(static_cast<Platform::PCCERT_CONTEXT>(nullptr)); })
                  .GetParamName(),
              L"context");
    // The length is not 0, so the null pointer is what gets refused.
    EXPECT_EQ(Catch<CArgumentNullException>([] { CX509Certificate(nullptr, 4); }).GetParamName(), L"rawData");
    const Bytes garbage = Pattern(200);
    Catch<KVWin32::CWin32Exception>([&] { Certificate(garbage); });
}

TEST_F(CertificateTest, SystemStoreFindsByThumbprintAndKeepsPrivateFiles) {
    const auto& m = Material();
    TrustRoot(m.rootDer);
    TrustRoot(m.strayRootDer);
    // The store was filled under the name "Root" and is opened as "ROOT": store names are matched
    // without regard to case.
    CX509Store root(L"ROOT", StoreLocation::LocalMachine, StoreOpenMode::OpenExistingReadOnly);
    const CX509Certificate expected = Certificate(m.rootDer);
    const auto found = root.FindByThumbprint(expected.GetThumbprint());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].GetName(false), L"Orvena Test Root");
    // The exact count also shows that the store held nothing before the two roots were added.
    EXPECT_EQ(root.FindCertificates(Platform::CERT_FIND_ANY, nullptr).size(), 2u);

    for (const auto& entry : std::filesystem::recursive_directory_iterator(Platform::Root() / "crypto")) {
        struct stat info {};
        ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permissions. Directories must be open to
        // their owner alone, and files readable and writable by the owner alone.
        EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
    }
}

TEST_F(CertificateTest, StoreArgumentChecks) {
    // The enum is forced to a value outside its range. The exception carries that number as text.
    auto location = Catch<CArgumentOutOfRangeException>(
        [] { CX509Store(L"Root", static_cast<StoreLocation>(4), StoreOpenMode::OpenOrCreate); });
    EXPECT_EQ(location.GetParamName(), L"location");
    EXPECT_EQ(location.GetActualValue(), L"4");
    EXPECT_EQ(Catch<CArgumentOutOfRangeException>(
                  [] { CX509Store(L"Root", StoreLocation::CurrentUser, static_cast<StoreOpenMode>(3)); })
                  .GetActualValue(),
              L"3");
    EXPECT_EQ(Catch<CArgumentNullException>([] { CX509Store(nullptr, StoreLocation::CurrentUser, StoreOpenMode::OpenOrCreate); })
                  .GetParamName(),
              L"storeName");
    Catch<CArgumentException>([] { CX509Store(L"", StoreLocation::CurrentUser, StoreOpenMode::OpenOrCreate); });
    // OpenExisting must fail for an unknown store instead of creating it.
    auto missing = Catch<KVWin32::CWin32Exception>(
        [] { CX509Store(L"NoSuchStore", StoreLocation::LocalMachine, StoreOpenMode::OpenExisting); });
    EXPECT_EQ(missing.GetCode(), 2);
}

TEST_F(CertificateTest, ChainToATrustedRootBuilds) {
    const auto& m = Material();
    TrustRoot(m.rootDer);
    CX509Chain chain;
    EXPECT_TRUE(chain.GetUseMachineContext());
    ASSERT_TRUE(chain.Build(Certificate(m.signerDer)));
    // Elements run from the certificate asked about up to the root, so the signer is element 0 and
    // the root element 1.
    ASSERT_EQ(chain.GetElements().size(), 2u);
    EXPECT_EQ(chain.GetElements()[0].certificate.GetName(false), L"Package Signer");
    EXPECT_EQ(chain.GetElements()[1].certificate.GetName(false), L"Orvena Test Root");
    EXPECT_EQ(chain.GetErrorStatus(), 0u);

    // The user's engine trusts the machine's roots too.
    CX509Chain user;
    user.SetUseMachineContext(false);
    EXPECT_TRUE(user.Build(Certificate(m.signerDer)));
}

TEST_F(CertificateTest, UntrustedAndIncompleteChainsAnswerFalse) {
    const auto& m = Material();
    TrustRoot(m.rootDer);
    CX509Chain chain;
    EXPECT_FALSE(chain.Build(Certificate(m.strayRootDer)));
    // The status is a set of flags, so the wanted bit is masked out instead of comparing the whole
    // value.
    EXPECT_NE(chain.GetErrorStatus() & Platform::CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);

    // The stray root is known as an intermediate, not trusted: the chain reaches it and stops.
    AddToSystemStore(m.strayRootDer, L"CA", Platform::CERT_SYSTEM_STORE_LOCAL_MACHINE);
    // The same chain object is built again, so its elements and status must now describe this
    // certificate and not the stray root from before.
    EXPECT_FALSE(chain.Build(Certificate(m.straySignerDer)));
    ASSERT_EQ(chain.GetElements().size(), 2u);
    EXPECT_NE(chain.GetElements()[1].errorStatus & Platform::CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
    EXPECT_FALSE(chain.GetElements()[1].errorText.empty());

    // Without any trusted root the signer's chain is not even complete.
    Orvena::Testing::ScopedPlatformRoot emptyMachine;
    EXPECT_FALSE(chain.Build(Certificate(m.signerDer)));
    EXPECT_NE(chain.GetErrorStatus() & Platform::CERT_TRUST_IS_PARTIAL_CHAIN, 0u);
}

TEST_F(CertificateTest, ExpiredSignerFailsTheChain) {
    const auto& m = Material();
    TrustRoot(m.rootDer);
    Platform::ScopedClock scoped(
        std::make_shared<Platform::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24 * 10)));
    CX509Chain chain;
    EXPECT_FALSE(chain.Build(Certificate(m.signerDer)));
    ASSERT_FALSE(chain.GetElements().empty());
    // The fault is recorded on the signer's own element, not just on the chain as a whole.
    EXPECT_NE(chain.GetElements()[0].errorStatus & Platform::CERT_TRUST_IS_NOT_TIME_VALID, 0u);
    // Same chain, same clock, another signer: this shows that the root is still valid and that the
    // failure belonged to the expired certificate.
    EXPECT_TRUE(chain.Build(Certificate(m.secondDer))) << "a signer still valid then builds";
}

TEST_F(CertificateTest, ExclusiveRootsAreAcceptedWithoutTrust) {
    const auto& m = Material();
    CX509Chain chain;
    // TrustRoot is not called in this test, so the chain can end well only through this list.
    chain.ExclusiveRoots().push_back(Certificate(m.rootDer));
    EXPECT_TRUE(chain.Build(Certificate(m.signerDer)));
    EXPECT_EQ(chain.GetElements().size(), 2u);

    CX509Chain moved = std::move(chain);
    // A chain that was moved from refuses to build and raises an exception instead of using the
    // state it gave away.
    Catch<CInvalidOperationException>([&] { chain.Build(Certificate(m.signerDer)); });
}

}  // namespace
