/*
 * Guards network shares with an optional rule file for each, kept beside the share's folder under
 * "unc" in the platform root. SetShareAccessRule stores three lines: the account, a random salt
 * and a SHA-256 digest of salt and password. CheckShareAccess reads them back and compares them
 * with the calling thread's network identity; a share without a rule file needs no identity. Both
 * go through Digest, so changing how it hashes invalidates the rules already written.
 */
#include "Platform/Windows/Files/ShareAccess.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Platform/Windows/System/Accounts.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

std::filesystem::path RulePath(const std::wstring& host, const std::wstring& share) {
    return FindCaseInsensitive(Root() / "unc" / ToUtf8(host) / (ToUtf8(share) + ".access"));
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Hashes the salt's hex text rather than its raw bytes, so the line read from the rule file goes
// in unchanged. The result is 64 hex digits.
std::string Digest(const std::string& saltHex, std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, saltHex.data(), saltHex.size());
    EVP_DigestUpdate(context, password.data(), password.size());
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return Hex(digest, size);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

}  // namespace

void SetShareAccessRule(const std::wstring& host, const std::wstring& share, const std::wstring& account,
                        const std::wstring& password) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for the share rule");
    const std::string saltHex = Hex(salt, sizeof salt);
    std::string clear = ToUtf8(password);
    const std::string digest = Digest(saltHex, clear);
    // Wipes the UTF-8 copy of the password once its digest is taken; the caller's own string is
    // untouched.
    OPENSSL_cleanse(clear.data(), clear.size());
    const auto folder = Root() / "unc" / ToUtf8(host);
    std::filesystem::create_directories(folder / ToUtf8(share));
    std::ofstream(folder / (ToUtf8(share) + ".access")) << ToUtf8(account) << '\n' << saltHex << '\n' << digest << '\n';
}

DWORD CheckShareAccess(const std::wstring& host, const std::wstring& share) {
    std::ifstream file(RulePath(host, share));
    if (!file) return ERROR_SUCCESS;
    std::string accountText, saltHex, digestHex;
    std::getline(file, accountText);
    std::getline(file, saltHex);
    std::getline(file, digestHex);
    const std::wstring account = FromUtf8(accountText);

    std::wstring user, domain;
    if (!GetThreadNetworkIdentity(user, domain)) return ERROR_LOGON_FAILURE;
    // A rule for "ann" admits that user name from whatever domain, while "corp\ann" needs the
    // domain to match as well, both without regard to case. A wrong account gives
    // ERROR_ACCESS_DENIED, a wrong password ERROR_LOGON_FAILURE.
    if (!EqualNoCase(account, user) && !(!domain.empty() && EqualNoCase(account, domain + L"\\" + user))) {
        return ERROR_ACCESS_DENIED;
    }
    const bool matches = CheckThreadNetworkPassword([&](std::string_view password) {
        const std::string digest = Digest(saltHex, password);
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both; its time does not tell where they differ.
        return digest.size() == digestHex.size() && CRYPTO_memcmp(digest.data(), digestHex.data(), digest.size()) == 0;
    });
    return matches ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

}  // namespace Platform
