// Certificate chains: building with OpenSSL's verifier against the system stores, and the base
// chain policy.
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Windows/Crypto/CertInternal.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

using namespace Crypto;

// What a custom engine handle points to: certificates collected from its additional stores at
// creation, so chain building does not reopen those stores.
struct EngineImpl {
    std::vector<CertContextImpl*> additional;  // one reference each
    ~EngineImpl() {
        for (auto* context : additional) Release(context);
    }
};

// Derives from the public structure so that the pointer given to callers can be cast back to the
// whole object. The public fields point into the members here, so the object must not be copied or
// moved, nor its vectors resized, once they are filled.
struct ChainImpl : CERT_CHAIN_CONTEXT {
    CERT_SIMPLE_CHAIN simple{};
    CERT_SIMPLE_CHAIN* simplePointer = &simple;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> elementPointers;
    std::vector<std::wstring> errorTexts;
    // There is no destructor to drop these references. Whoever discards a chain must release them
    // first, as CertFreeCertificateChain and the failure path in CertGetCertificateChain do.
    std::vector<CertContextImpl*> contexts;  // one reference each, for the elements
};

// Addresses of the engines and chains now in callers' hands, checked before a handle is followed
// or freed.
struct Objects {
    std::mutex mutex;
    std::unordered_set<const void*> engines;
    std::unordered_set<const void*> chains;
};

// Never deleted, so chains and engines can still be freed by static destructors at process exit.
Objects& Live() {
    static Objects* objects = new Objects();
    return *objects;
}

struct VerifyRecord {
    std::vector<std::pair<int, int>> errors;  // depth, OpenSSL error
};

// Called by OpenSSL during verification. The record travels as the context's app data, which must
// therefore be set before X509_verify_cert runs.
int RecordError(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* record = static_cast<VerifyRecord*>(X509_STORE_CTX_get_app_data(ctx));
        record->errors.emplace_back(X509_STORE_CTX_get_error_depth(ctx), X509_STORE_CTX_get_error(ctx));
    }
    // Go on: the chain reports every fault it finds, as the platform's chain engine does.
    return 1;
}

// Folds OpenSSL's fine-grained errors into the trust bits that CertVerifyCertificateChainPolicy
// later tests. Several errors can share a bit; the exact wording survives in the element's error
// text.
DWORD TrustBits(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        // OpenSSL reports this when a lone certificate has no issuer at hand to check it with.
        // That is a missing link rather than a bad signature, so it counts as a partial chain.
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_TRUST_IS_PARTIAL_CHAIN;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_INVALID_NON_CA:
            return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return CERT_TRUST_INVALID_EXTENSION;
        case X509_V_ERR_CERT_REVOKED:
            return CERT_TRUST_IS_REVOKED;
        default:
            // Anything else (a bad signature, an undecodable key, a key too weak) means the
            // chain cannot be trusted.
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// Copies the raw pointers without touching reference counts, so the references held by the source
// list pass to the destination.
void Append(std::vector<CertContextImpl*>& to, std::vector<CertContextImpl*>&& from) {
    to.insert(to.end(), from.begin(), from.end());
}

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxDeleter {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
// Frees the stack but not the certificates in it, because they are pushed without taking a
// reference.
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

}  // namespace

// Collects the certificates of the additional stores once; later chains use this snapshot.
// Restricted and exclusive stores are refused instead of ignored, since ignoring them would build
// chains under looser rules than the caller asked for.
BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine) {
    if (pConfig == nullptr || phChainEngine == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    *phChainEngine = nullptr;
    if (pConfig->hRestrictedRoot != nullptr || pConfig->hRestrictedTrust != nullptr ||
        pConfig->hRestrictedOther != nullptr || pConfig->hExclusiveRoot != nullptr ||
        pConfig->hExclusiveTrustedPeople != nullptr || (pConfig->cAdditionalStore > 0 && !pConfig->rghAdditionalStore)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    auto engine = std::make_unique<EngineImpl>();
    for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i) {
        // On failure the unique_ptr destroys the engine, which releases whatever was collected
        // from earlier stores.
        if (!SnapshotStore(pConfig->rghAdditionalStore[i], engine->additional)) return 0;
    }
    auto& live = Live();
    std::lock_guard lock(live.mutex);
    live.engines.insert(engine.get());
    *phChainEngine = engine.release();
    return 1;
}

// The two predefined engines are constants and not objects, so freeing them does nothing. Other
// values must be registered, which makes a second free harmless.
void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
    if (hChainEngine == HCCE_CURRENT_USER || hChainEngine == HCCE_LOCAL_MACHINE) return;
    {
        auto& live = Live();
        std::lock_guard lock(live.mutex);
        if (live.engines.erase(hChainEngine) == 0) return;
    }
    delete static_cast<EngineImpl*>(hChainEngine);
}

// Gathers anchors and intermediates, lets OpenSSL build and check a path, then translates the path
// and the recorded errors into the CryptoAPI structures. A return of 1 means a chain was built,
// not that it is trusted; the verdict is in TrustStatus.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (ppChainContext == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    *ppChainContext = nullptr;
    CertContextImpl* leaf = LookupCertContext(pCertContext);
    if (leaf == nullptr) return 0;
    // Requested usages and flags are refused, so a caller cannot take the result for a check that
    // was not made.
    if (dwFlags != 0 || (pChainPara != nullptr && pChainPara->RequestedUsage.Usage.cUsageIdentifier != 0)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }

    const EngineImpl* engine = nullptr;
    // A custom engine counts as a machine engine here: it reads the local-machine stores and adds
    // its own certificates, but not the current user's.
    const bool machine = hChainEngine != HCCE_CURRENT_USER;
    if (hChainEngine != HCCE_CURRENT_USER && hChainEngine != HCCE_LOCAL_MACHINE) {
        auto& live = Live();
        std::lock_guard lock(live.mutex);
        if (!live.engines.contains(hChainEngine)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // Used after the lock is released, so the engine must stay open until this call returns.
        engine = static_cast<const EngineImpl*>(hChainEngine);
    }

    // Trust anchors and intermediates, as the engine's location sees them.
    std::vector<CertContextImpl*> trusted;
    std::vector<CertContextImpl*> intermediates;
    // These release the references on every exit. They are declared before the OpenSSL objects and
    // so run after those are destroyed, which keeps the borrowed certificates alive throughout
    // verification.
    ContextListReleaser releaseTrusted{trusted};
    ContextListReleaser releaseIntermediates{intermediates};
    Append(trusted, ReadSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    Append(intermediates, ReadSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA"));
    if (!machine) {
        Append(trusted, ReadSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
        Append(intermediates, ReadSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
    }
    // Certificates from the engine, the additional store and the leaf's own store join the
    // intermediates only. They can complete a path but do not become trust anchors; those come
    // from the Root stores.
    if (engine != nullptr) {
        for (auto* context : engine->additional) {
            AddReference(context);
            intermediates.push_back(context);
        }
    }
    if (hAdditionalStore != nullptr && !SnapshotStore(hAdditionalStore, intermediates)) return 0;
    if (leaf->store) {
        // Holding the store's mutex while references are taken keeps the list from changing during
        // the walk.
        std::lock_guard lock(leaf->store->mutex);
        for (auto* context : leaf->store->certs) {
            AddReference(context);
            intermediates.push_back(context);
        }
    }

    // Leads from the certificate objects in OpenSSL's path back to the contexts they came from, so
    // those can be reused instead of decoded again.
    std::unordered_map<const X509*, CertContextImpl*> byCertificate;
    std::unique_ptr<X509_STORE, X509StoreDeleter> anchors(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), X509StackDeleter> untrusted(sk_X509_new_null());
    // Declared after the store and the stack and so destroyed before them, since the context
    // refers to both.
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter> ctx(X509_STORE_CTX_new_ex(LibraryContext(), nullptr));
    if (!anchors || !untrusted || !ctx) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::unordered_set<std::string> trustedThumbprints;
    for (auto* context : trusted) {
        X509_STORE_add_cert(anchors.get(), context->x509.get());
        byCertificate.emplace(context->x509.get(), context);
        trustedThumbprints.emplace(context->sha1.begin(), context->sha1.end());
    }
    for (auto* context : intermediates) {
        sk_X509_push(untrusted.get(), context->x509.get());
        byCertificate.emplace(context->x509.get(), context);
    }
    // Assignment rather than emplace, so that the caller's own context wins if the same
    // certificate object was also listed through a store.
    byCertificate[leaf->x509.get()] = leaf;

    std::int64_t seconds = ClockNowSeconds();
    if (pTime != nullptr) {
        // FILETIME counts 100-nanosecond ticks from 1601, and Unix time counts seconds from 1970.
        // For example, 116444736000000000 ticks / 10000000 = 11644473600 seconds, and subtracting
        // the offset gives 0.
        const std::uint64_t ticks = (static_cast<std::uint64_t>(pTime->dwHighDateTime) << 32) | pTime->dwLowDateTime;
        seconds = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    }

    VerifyRecord record;
    if (X509_STORE_CTX_init(ctx.get(), anchors.get(), leaf->x509.get(), untrusted.get()) != 1) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Time, callback and app data are set after X509_STORE_CTX_init, which resets the context and
    // would discard earlier settings.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(seconds));
    X509_STORE_CTX_set_verify_cb(ctx.get(), RecordError);
    X509_STORE_CTX_set_app_data(ctx.get(), &record);
    (void)X509_verify_cert(ctx.get());

    // Borrowed from the context, so it is valid only while the context lives and must not be freed
    // here.
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
    auto chain = std::make_unique<ChainImpl>();
    const int count = path != nullptr ? sk_X509_num(path) : 0;
    if (count == 0) {
        // The verifier found nothing at all: the leaf alone, untrusted.
        chain->contexts.push_back(leaf);
        AddReference(leaf);
        record.errors.emplace_back(0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
    for (int i = 0; i < count; ++i) {
        X509* x509 = sk_X509_value(path, i);
        CertContextImpl* context = nullptr;
        auto it = byCertificate.find(x509);
        if (it != byCertificate.end()) {
            context = it->second;
            AddReference(context);
        } else {
            unsigned char* der = nullptr;
            // A path certificate with no known context is encoded to DER and gets a new one. The
            // buffer is allocated by OpenSSL and has to go back through OPENSSL_free.
            const int size = i2d_X509(x509, &der);
            context = size > 0 ? NewCertContext(der, static_cast<std::size_t>(size)) : nullptr;
            OPENSSL_free(der);
            if (context == nullptr) {
                // Drops the references gathered so far, because destroying the unfinished chain
                // would not.
                for (auto* made : chain->contexts) Release(made);
                SetLastError(CRYPT_E_ASN1_BADTAG);
                return 0;
            }
        }
        chain->contexts.push_back(context);
    }

    const std::size_t elements = chain->contexts.size();
    // Resizing zeroes the new elements, so the trust bits can be combined with |= below. Neither
    // vector changes size after this, which keeps pointers to their entries valid.
    chain->elements.resize(elements);
    chain->errorTexts.resize(elements);
    for (const auto& [depth, error] : record.errors) {
        // Clamps the reported depth to the elements that exist: with two elements, depth 3 is
        // charged to index 1 and a negative depth to index 0.
        const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(std::max(depth, 0)), elements - 1);
        chain->elements[index].TrustStatus.dwErrorStatus |= TrustBits(error);
        std::wstring& text = chain->errorTexts[index];
        if (!text.empty()) text += L"\n";
        text += FromUtf8(X509_verify_cert_error_string(error));
    }
    CERT_CHAIN_ELEMENT& top = chain->elements[elements - 1];
    CertContextImpl* topContext = chain->contexts[elements - 1];
    // A certificate that can be its own issuer is a root. This decides whether a chain that misses
    // the anchors ended at an unknown root or stopped short of one.
    const bool selfSigned = X509_check_issued(topContext->x509.get(), topContext->x509.get()) == X509_V_OK;
    // Compares thumbprints instead of pointers, so a copy of a root that arrived through another
    // store still counts as anchored.
    const bool anchored = trustedThumbprints.contains(std::string(topContext->sha1.begin(), topContext->sha1.end()));
    // Marks a chain that does not end in a Root store even if OpenSSL reported nothing about it.
    // If either bit is already set, the more specific report stands and no second one is added.
    if (!anchored && (top.TrustStatus.dwErrorStatus & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0) {
        top.TrustStatus.dwErrorStatus |= selfSigned ? CERT_TRUST_IS_UNTRUSTED_ROOT : CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    DWORD chainErrors = 0;
    for (std::size_t i = 0; i < elements; ++i) {
        CERT_CHAIN_ELEMENT& element = chain->elements[i];
        CertContextImpl* context = chain->contexts[i];
        element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        element.pCertContext = context;
        if (X509_check_issued(context->x509.get(), context->x509.get()) == X509_V_OK) {
            element.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
        }
        // Taken only now that the texts are complete; appending to a string could move its buffer
        // and leave this pointer dangling.
        element.pwszExtendedErrorInfo = chain->errorTexts[i].empty() ? nullptr : chain->errorTexts[i].c_str();
        // The chain's status is the union of its elements' errors, so one expired intermediate
        // marks the whole chain as not time valid.
        chainErrors |= element.TrustStatus.dwErrorStatus;
        chain->elementPointers.push_back(&element);
    }
    chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->simple.TrustStatus.dwErrorStatus = chainErrors;
    chain->simple.cElement = static_cast<DWORD>(elements);
    chain->simple.rgpElement = chain->elementPointers.data();
    chain->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    chain->TrustStatus.dwErrorStatus = chainErrors;
    chain->cChain = 1;
    chain->rgpChain = &chain->simplePointer;

    auto& live = Live();
    std::lock_guard lock(live.mutex);
    // Registered by the base address, the same pointer the caller receives and later passes back.
    live.chains.insert(static_cast<CERT_CHAIN_CONTEXT*>(chain.get()));
    *ppChainContext = chain.release();
    return 1;
}

// Ignores null, unknown and already freed chains. The element contexts lose the chain's references
// here, so a caller that wants to keep a certificate longer needs a reference of its own.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (pChainContext == nullptr) return;
    {
        auto& live = Live();
        std::lock_guard lock(live.mutex);
        if (live.chains.erase(pChainContext) == 0) return;
    }
    // The cast back to ChainImpl is valid because only chains built by CertGetCertificateChain are
    // entered in the set.
    auto* chain = static_cast<ChainImpl*>(const_cast<CERT_CHAIN_CONTEXT*>(pChainContext));
    for (auto* context : chain->contexts) Release(context);
    delete chain;
}

// Reads the bits stored in a finished chain and verifies nothing anew. A return of 1 means the
// policy was evaluated; the outcome is in dwError, where 0 is a pass.
BOOL CertVerifyCertificateChainPolicy(const char* pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    if (pChainContext == nullptr || pPolicyStatus == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    // Compares the pointer itself, as predefined policies are small integers cast to pointers. It
    // must not be read as a string.
    if (pszPolicyOID != CERT_CHAIN_POLICY_BASE) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return 0;
    }
    {
        auto& live = Live();
        std::lock_guard lock(live.mutex);
        if (!live.chains.contains(pChainContext)) {
            SetLastError(E_INVALIDARG_ERROR);
            return 0;
        }
    }
    const DWORD flags = pPolicyPara != nullptr ? pPolicyPara->dwFlags : 0;
    pPolicyStatus->dwError = 0;
    // Both indexes stay at -1 unless an error is pinned to an element.
    pPolicyStatus->lChainIndex = -1;
    pPolicyStatus->lElementIndex = -1;

    struct Rule {
        DWORD bits;
        DWORD ignoredBy;
        DWORD error;
    };
    // The order is the precedence, because the first rule that matches decides. With element 0
    // expired and element 1 an untrusted root, the result is CERT_E_UNTRUSTEDROOT at element 1; if
    // unknown authorities are allowed, it becomes CERT_E_EXPIRED at element 0.
    const Rule rules[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_PARTIAL_CHAIN, 0, CERT_E_CHAINING},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG, CERT_E_WRONG_USAGE},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG,
         TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_IS_REVOKED, 0, 0x80092010u /* CRYPT_E_REVOKED */},
        {CERT_TRUST_INVALID_EXTENSION, 0, 0x800B0105u /* CERT_E_CRITICAL */},
    };
    for (const Rule& rule : rules) {
        // A rule whose ignoredBy is 0 cannot be switched off. Allowing unknown authorities
        // therefore does not excuse a partial chain.
        if ((flags & rule.ignoredBy) != 0 && rule.ignoredBy != 0) continue;
        for (DWORD c = 0; c < pChainContext->cChain; ++c) {
            const CERT_SIMPLE_CHAIN* simple = pChainContext->rgpChain[c];
            for (DWORD e = 0; e < simple->cElement; ++e) {
                if ((simple->rgpElement[e]->TrustStatus.dwErrorStatus & rule.bits) != 0) {
                    pPolicyStatus->dwError = rule.error;
                    pPolicyStatus->lChainIndex = static_cast<LONG>(c);
                    pPolicyStatus->lElementIndex = static_cast<LONG>(e);
                    return 1;
                }
            }
        }
    }
    return 1;
}

}  // namespace Platform
