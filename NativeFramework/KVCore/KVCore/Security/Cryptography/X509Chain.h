#pragma once
// Certificate chains built by the platform's chain engine and checked under its base chain
// policy.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Security/Cryptography/X509Certificate.h"

namespace KVCore::Security::Cryptography {

struct CX509ChainElement {
    CX509Certificate certificate;
    std::uint32_t errorStatus = 0;  // CERT_TRUST_* error bits of this certificate
    std::wstring errorText;         // the platform's extended error text; empty when none
};

class CX509Chain {
public:
    // The local machine's chain engine, no exclusive roots.
    CX509Chain();
    ~CX509Chain();
    CX509Chain(CX509Chain&&) noexcept;
    CX509Chain& operator=(CX509Chain&&) noexcept;

    // Builds the certificate's chain at the current time and checks it under the base policy:
    // true exactly when the policy reports no error (an untrusted root, an expired certificate
    // or a broken chain give false). With exclusive roots the chain may end in one of them
    // (they are given to a private engine as an additional store, and an unknown authority and
    // wrong usage are allowed). Failures of the chain calls throw CWin32Exception; a moved-from
    // chain throws CInvalidOperationException.
    bool Build(const CX509Certificate& certificate);

    // The results of the last Build: the first simple chain, leaf first, and the chain's
    // error bits.
    const std::vector<CX509ChainElement>& GetElements() const;
    std::uint32_t GetErrorStatus() const;

    bool GetUseMachineContext() const;
    void SetUseMachineContext(bool useMachineContext);
    std::vector<CX509Certificate>& ExclusiveRoots();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace KVCore::Security::Cryptography
