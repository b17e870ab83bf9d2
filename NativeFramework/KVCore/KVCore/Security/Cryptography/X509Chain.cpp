/*
 * Builds a certificate chain with the Windows chain engine, keeps its elements and error status,
 * and reports whether the platform's base chain policy accepts it. Build clears the previous
 * results, then picks a built-in engine when the list from ExclusiveRoots is empty and a temporary
 * engine otherwise; both ways meet in NormalBuild. The getters for elements and status return what
 * the last Build left. Settings and roots outlive a build, results do not.
 */
#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Chain.h"

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/CryptoErrors.h"

namespace KVCore::Security::Cryptography {
namespace {

constexpr Platform::DWORD kEncoding = Platform::X509_ASN_ENCODING | Platform::PKCS_7_ASN_ENCODING;
constexpr Platform::DWORD kExclusivePolicyFlags =
    Platform::CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG | Platform::CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;

// Frees the chain on every way out of NormalBuild, including the throws.
struct ChainContextOwner {
    Platform::PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~ChainContextOwner() {
        if (chain != nullptr) Platform::CertFreeCertificateChain(chain);
    }
};

// Only for an engine created here; the built-in machine and user engines are passed as constants
// and are not put in an owner.
struct EngineOwner {
    Platform::HCERTCHAINENGINE engine = nullptr;
    ~EngineOwner() {
        if (engine != nullptr) Platform::CertFreeCertificateChainEngine(engine);
    }
};

}  // namespace

struct CX509Chain::Impl {
    std::vector<CX509ChainElement> elements;
    std::uint32_t errorStatus = 0;
    bool useMachineContext = true;
    Platform::HCERTSTORE extraStore = nullptr;
    std::vector<CX509Certificate> exclusiveRoots;

    ~Impl() { ClearResults(); }

    // Leaves useMachineContext and exclusiveRoots alone, since they are settings. The elements go
    // before the store because a forced close frees the store's certificates even while references
    // to them remain.
    void ClearResults() {
        elements.clear();
        errorStatus = 0;
        if (extraStore != nullptr) {
            Platform::CertCloseStore(extraStore, Platform::CERT_CLOSE_STORE_FORCE_FLAG);
            extraStore = nullptr;
        }
    }

    // The error code is read before the cleanup, because closing the store can overwrite the
    // thread's last error.
    [[noreturn]] void FailWithLastError() {
        const Platform::DWORD error = Platform::GetLastError();
        ClearResults();
        KV_THROW(KVWin32::CWin32Exception, error, nullptr);
    }

    bool NormalBuild(Platform::HCERTCHAINENGINE engine, const CX509Certificate& certificate,
                     Platform::DWORD policyFlags) {
        Platform::CERT_CHAIN_PARA para{};
        para.cbSize = sizeof(para);
        ChainContextOwner owner;
        if (!Platform::CertGetCertificateChain(engine, certificate.GetContext(), nullptr, nullptr, &para, 0, nullptr,
                                               &owner.chain)) {
            KV_THROW_LAST_ERROR();
        }
        // Without a chain the answer is false, with no elements and a status of 0.
        if (owner.chain->cChain == 0) return false;
        const Platform::CERT_SIMPLE_CHAIN* simple = owner.chain->rgpChain[0];
        for (Platform::DWORD i = 0; i < simple->cElement; ++i) {
            const Platform::CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
            // The chain is freed when this method ends, so each element takes its own reference,
            // which CX509Certificate then owns and releases.
            elements.push_back(CX509ChainElement{
                CX509Certificate(Platform::CertDuplicateCertificateContext(element->pCertContext)),
                element->TrustStatus.dwErrorStatus,
                element->pwszExtendedErrorInfo != nullptr ? element->pwszExtendedErrorInfo : L""});
        }
        // Recorded before the policy check, so it is available to the caller when the verdict is
        // false as well.
        errorStatus = owner.chain->TrustStatus.dwErrorStatus;

        Platform::CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof(policy);
        policy.dwFlags = policyFlags;
        Platform::CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        // The return value only tells whether the check could be carried out; the verdict itself
        // is in status.dwError.
        if (!Platform::CertVerifyCertificateChainPolicy(Platform::CERT_CHAIN_POLICY_BASE, owner.chain, &policy,
                                                        &status)) {
            FailWithLastError();
        }
        return status.dwError == 0;
    }

    // Does not read useMachineContext. The engine is freed on return, after NormalBuild has freed
    // its chain, but the store stays open in extraStore until the next ClearResults.
    bool ExclusiveBuild(const CX509Certificate& certificate) {
        extraStore = Platform::CertOpenStore(Platform::CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
        if (extraStore == nullptr) FailWithLastError();
        for (const auto& root : exclusiveRoots) {
            // Adds a new entry even if the same certificate is already there, so a duplicate in
            // the list does not fail the build.
            if (!Platform::CertAddCertificateContextToStore(extraStore, root.GetContext(),
                                                            Platform::CERT_STORE_ADD_ALWAYS, nullptr)) {
                FailWithLastError();
            }
        }
        Platform::CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof(config);
        config.cAdditionalStore = 1;
        config.rghAdditionalStore = &extraStore;
        EngineOwner engine;
        if (!Platform::CertCreateCertificateChainEngine(&config, &engine.engine)) FailWithLastError();
        return NormalBuild(engine.engine, certificate, kExclusivePolicyFlags);
    }
};

// Impl is complete here, as unique_ptr needs in order to destroy it. A move leaves the source with
// a null m_impl, and its other methods then throw CInvalidOperationException.
CX509Chain::CX509Chain() : m_impl(std::make_unique<Impl>()) {}
CX509Chain::~CX509Chain() = default;
CX509Chain::CX509Chain(CX509Chain&&) noexcept = default;
CX509Chain& CX509Chain::operator=(CX509Chain&&) noexcept = default;

bool CX509Chain::Build(const CX509Certificate& certificate) {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    m_impl->ClearResults();
    if (m_impl->exclusiveRoots.empty()) {
        return m_impl->NormalBuild(m_impl->useMachineContext ? Platform::HCCE_LOCAL_MACHINE : Platform::HCCE_CURRENT_USER,
                                   certificate, 0);
    }
    return m_impl->ExclusiveBuild(certificate);
}

// The reference is to the live list, which the next Build empties and refills; copy it to keep the
// results.
const std::vector<CX509ChainElement>& CX509Chain::GetElements() const {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    return m_impl->elements;
}

std::uint32_t CX509Chain::GetErrorStatus() const {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    return m_impl->errorStatus;
}

bool CX509Chain::GetUseMachineContext() const {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    return m_impl->useMachineContext;
}

void CX509Chain::SetUseMachineContext(bool useMachineContext) {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    m_impl->useMachineContext = useMachineContext;
}

// Hands out the list itself for editing. A change takes effect at the next Build, and emptying the
// list brings back the built-in engines.
std::vector<CX509Certificate>& CX509Chain::ExclusiveRoots() {
    if (!m_impl) KV_THROW(CInvalidOperationException, nullptr);
    return m_impl->exclusiveRoots;
}

}  // namespace KVCore::Security::Cryptography
