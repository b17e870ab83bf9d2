/*
 * Decides whether a file's embedded signature is trusted and whether its signer is on a list of
 * accepted names. TryGetSignerCertContext first fetches the signer's certificate, which tells
 * files that cannot be examined from unsigned ones; Verify then asks the system about trust, and
 * only after that are names compared. The order matters, because a name in a certificate proves
 * nothing until the signature has been accepted. The free functions at the end trace the path and
 * hand over to WinTrustVerifier.
 */
#include "Lib/SignatureVerifier/Authenticode.h"

#include <vector>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/WinTrust/WinTrust.h"

namespace authenticode {
namespace {

using KVCore::CString;
using KVCore::Diagnostics::TraceEventKind;
using KVCore::Diagnostics::TraceSources::CoreSecurity;

// Errors of the signature query that mean the file itself cannot be examined.
constexpr Platform::DWORD kUnspecifiedFailure = 0x80004005u;
// This and the next value are Win32 errors in HRESULT form, 0x8007 followed by the code: 2 for
// file not found, 0x7B for an invalid name.
constexpr Platform::DWORD kFileNotFound = 0x80070002u;
constexpr Platform::DWORD kInvalidName = 0x8007007Bu;

// One accepted name. Either issuer or subject is filled; the empty one is not compared.
struct AllowListEntry {
    std::wstring issuer;
    std::wstring subject;
};

}  // namespace

std::wstring ToString(VerificationResult value) {
    switch (value) {
        case VerificationResult::BadDigest: return L"BadDigest";
        case VerificationResult::GoodDigest: return L"GoodDigest";
        case VerificationResult::NoTrustedSignature: return L"NoTrustedSignature";
        case VerificationResult::InvalidFile: return L"InvalidFile";
    }
    // Reached only by a number cast to the enum, since each named value has returned above.
    KV_THROW(KVCore::CArgumentOutOfRangeException, L"value", std::to_wstring(static_cast<std::int32_t>(value)), nullptr);
}

SignerCertificateLookup TryGetSignerCertContext(KVCore::CTextRef filePath) {
    Platform::DWORD encoding = 0;
    Platform::DWORD contentType = 0;
    Platform::DWORD formatType = 0;
    Platform::HCERTSTORE store = nullptr;
    Platform::HCRYPTMSG message = nullptr;
    // Refers to the handles instead of copying them, so it can be set up before the query fills
    // them and still close them on each way out, including the exceptions below.
    struct Closer {
        Platform::HCERTSTORE& store;
        Platform::HCRYPTMSG& message;
        ~Closer() {
            if (store != nullptr) Platform::CertCloseStore(store, 0);
            if (message != nullptr) Platform::CryptMsgClose(message);
        }
    } closer{store, message};

    if (!Platform::CryptQueryObject(Platform::CERT_QUERY_OBJECT_FILE, filePath.Get(),
                                    Platform::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                    Platform::CERT_QUERY_FORMAT_FLAG_ALL, 0, &encoding, &contentType, &formatType,
                                    &store, &message, nullptr)) {
        const Platform::DWORD error = Platform::GetLastError();
        // These errors are answers, not failures. A false second value later becomes InvalidFile,
        // while CRYPT_E_NO_MATCH means a readable file without an embedded signature and becomes
        // NoTrustedSignature.
        if (error == kUnspecifiedFailure || error == kFileNotFound || error == kInvalidName) return {std::nullopt, false};
        if (error == Platform::CRYPT_E_NO_MATCH) return {std::nullopt, true};
        KV_THROW(KVWin32::CWin32Exception, error,
                 CString::Format(L"Failed to select the certificate store from the input file '%s'", filePath.String()));
    }
    // Without a buffer the call only reports the size in bytes. The buffer is counted in 8-byte
    // units, rounded up: 20 bytes give (20 + 7) / 8 = 3 units.
    Platform::DWORD size = 0;
    if (!Platform::CryptMsgGetParam(message, Platform::CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) KV_THROW_LAST_ERROR();
    // Aligned storage: the signer information is laid out in the buffer with its blobs.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!Platform::CryptMsgGetParam(message, Platform::CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
        KV_THROW_LAST_ERROR();
    }
    const auto* signer = reinterpret_cast<const Platform::CMSG_SIGNER_INFO*>(buffer.data());
    Platform::CERT_INFO wanted{};
    // Issuer and serial number together identify the signer's certificate among those in the
    // store. The blobs are pointers into buffer, which therefore has to outlive the search.
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    Platform::PCCERT_CONTEXT certificate =
        Platform::CertFindCertificateInStore(store, encoding, 0, Platform::CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    return {KVCore::Security::Cryptography::CX509Certificate(certificate), true};
}

bool Verify(KVCore::CTextRef filePath) {
    Platform::WINTRUST_FILE_INFO file{sizeof(Platform::WINTRUST_FILE_INFO), filePath.Get(), nullptr, nullptr};
    Platform::WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = Platform::WTD_UI_NONE;
    data.fdwRevocationChecks = Platform::WTD_REVOKE_NONE;
    data.dwUnionChoice = Platform::WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = Platform::WTD_STATEACTION_VERIFY;
    const Platform::LONG result =
        Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    if (result != 0) {
        KV_TRACE(CoreSecurity(), TraceEventKind::Error, L"Failed to verify trust of '%s': %ld.", filePath.String(),
                 static_cast<long>(result));
    }
    // The verify action keeps state in data that a second call with the same structure releases,
    // so this step also runs after a failed check. A failing close is traced but does not change
    // the answer.
    data.dwStateAction = Platform::WTD_STATEACTION_CLOSE;
    const Platform::LONG closed =
        Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    if (closed != 0) {
        KV_TRACE(CoreSecurity(), TraceEventKind::Error, L"Failed to close WinVerifyTrustEx action: %ld.",
                 static_cast<long>(closed));
    }
    return result == 0;
}

bool WinTrustVerifier::IsSigned(KVCore::CTextRef filePath) {
    if (filePath.IsEmpty()) KV_THROW(KVCore::CArgumentException, L"filePath", nullptr);
    const SignerCertificateLookup lookup = TryGetSignerCertContext(filePath);
    // Evaluated from left to right, so the system is asked about trust only when a signer's
    // certificate was found.
    return lookup.fileValid && lookup.certificate && Verify(filePath);
}

VerificationResult WinTrustVerifier::IsSignedByOneOf(KVCore::CTextRef filePath, NameList subjects, NameList issuers) {
    if (filePath.IsEmpty()) KV_THROW(KVCore::CArgumentException, L"filePath", nullptr);
    const SignerCertificateLookup lookup = TryGetSignerCertContext(filePath);
    if (!lookup.fileValid) return VerificationResult::InvalidFile;
    if (!lookup.certificate) return VerificationResult::NoTrustedSignature;
    if (!Verify(filePath)) return VerificationResult::BadDigest;

    // An empty name would match every certificate and so accept any trusted file: such an
    // entry is left out.
    std::vector<AllowListEntry> allowed;
    // Subjects and issuers go into one list, so a match in either is enough; a certificate need
    // not satisfy both.
    for (const wchar_t* subject : subjects) {
        if (subject == nullptr || *subject == L'\0') {
            KV_TRACE(CoreSecurity(), TraceEventKind::Warning, L"Ignoring an empty subject name in the allowed publishers.");
            continue;
        }
        allowed.push_back({L"", subject});
    }
    for (const wchar_t* issuer : issuers) {
        if (issuer == nullptr || *issuer == L'\0') {
            KV_TRACE(CoreSecurity(), TraceEventKind::Warning, L"Ignoring an empty issuer name in the allowed publishers.");
            continue;
        }
        allowed.push_back({issuer, L""});
    }
    // The flag selects the name: false for the subject, true for the issuer.
    const std::wstring subject = lookup.certificate->GetName(false);
    const std::wstring issuer = lookup.certificate->GetName(true);
    for (const auto& entry : allowed) {
        // An entry made from a subject has an empty issuer, so its second condition holds at once
        // and only the subject is compared in full; for an issuer entry it is the other way round.
        if ((entry.subject.empty() || entry.subject == subject) && (entry.issuer.empty() || entry.issuer == issuer)) {
            return VerificationResult::GoodDigest;
        }
    }
    // The signature is trusted, but no entry matched. Lists without a usable name end here too, as
    // the loop then has nothing to compare.
    return VerificationResult::NoTrustedSignature;
}

bool IsSignedByOSTrustedSigner(KVCore::CTextRef filePath) {
    KV_TRACE(CoreSecurity(), TraceEventKind::Information, L"Verifying signature of '%s'.", filePath.String());
    // Because the trace comes first, an empty path is logged before the exception is thrown.
    return WinTrustVerifier::IsSigned(filePath);
}

VerificationResult IsSignedByOneOf(KVCore::CTextRef filePath, NameList subjects, NameList issuers) {
    KV_TRACE(CoreSecurity(), TraceEventKind::Information, L"Verifying signature of '%s'.", filePath.String());
    return WinTrustVerifier::IsSignedByOneOf(filePath, subjects, issuers);
}

}  // namespace authenticode
