/*
 * Provides Windows logon tokens, thread impersonation and account lookups on top of the passwd
 * database. LogonUserW wraps credentials in a token, SetThreadToken places it in a thread-local
 * slot, and the two network functions read that slot. The lookups translate between account names
 * and security identifiers by arithmetic on the uid, with no stored table. Both directions rely on
 * MakeSid and on the machine numbers staying the same.
 */
#include "Platform/Windows/System/Accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "Platform/Windows/Crypto/ProtectedMemory.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/Machine.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// A pseudo handle that is compared by value and not looked up. It is const and not constexpr
// because reinterpret_cast is not allowed in a constant expression.
inline const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
// Added to the uid to form the last part of a SID, so uid 0 becomes 1000 and uid 1000 becomes
// 2000.
constexpr DWORD kFirstRid = 1000;

class TokenObject final : public HandleObject {
public:
    // The password is kept only in protected memory (padded to the protection's block size).
    TokenObject(std::wstring user, std::wstring domain, std::string_view password)
        : m_user(std::move(user)), m_domain(std::move(domain)), m_passwordLength(password.size()) {
        // Protection works on whole blocks. The extra one means an empty password still fills a
        // block; with 16-byte blocks, a 16-byte password takes two.
        const std::size_t blocks = password.size() / CRYPTPROTECTMEMORY_BLOCK_SIZE + 1;
        m_password.assign(blocks * CRYPTPROTECTMEMORY_BLOCK_SIZE, '\0');
        std::copy(password.begin(), password.end(), m_password.begin());
        // If protection fails, the plain text is wiped rather than kept, and the token lives on
        // with a password length of zero.
        if (!CryptProtectMemory(m_password.data(), static_cast<DWORD>(m_password.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
            std::fill(m_password.begin(), m_password.end(), '\0');
            m_passwordLength = 0;
        }
    }
    ~TokenObject() override { std::fill(m_password.begin(), m_password.end(), '\0'); }
    const std::wstring& User() const { return m_user; }
    const std::wstring& Domain() const { return m_domain; }
    // Reveals the password (UTF-8) to `use` only for the call; the copy is wiped afterwards.
    bool WithPassword(const std::function<bool(std::string_view)>& use) const {
        // Decryption happens in place, so it works on a copy and the member stays protected.
        std::string clear = m_password;
        if (!CryptUnprotectMemory(clear.data(), static_cast<DWORD>(clear.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) return false;
        // The stored length cuts off the block padding. The view points into the local copy, so
        // `use` must not keep it.
        const bool result = use(std::string_view(clear.data(), m_passwordLength));
        std::fill(clear.begin(), clear.end(), '\0');
        return result;
    }

private:
    std::wstring m_user;
    std::wstring m_domain;
    std::string m_password;
    // Length in UTF-8 bytes before padding; m_password itself is always longer.
    std::size_t m_passwordLength;
};

// Each thread starts without a token. Shared ownership keeps the token alive here after its handle
// is closed.
thread_local std::shared_ptr<TokenObject> t_impersonation;

std::wstring MachineName() { return HostComputerName(); }

// Three numbers of this machine for its security identifiers, from its machine id.
std::array<std::uint32_t, 3> MachineNumbers() {
    std::string id;
    std::ifstream("/etc/machine-id") >> id;
    // With the fallback, renaming the machine changes its SIDs.
    if (id.empty()) id = ToUtf8(MachineName());
    std::uint64_t hash = 14695981039346656037ull;
    std::array<std::uint32_t, 3> numbers{};
    // The hash is not reset between rounds, so the same id yields three different numbers. Any
    // change to this calculation makes LookupAccountSidW reject SIDs handed out before.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        for (unsigned char c : id) hash = (hash ^ c) * 1099511628211ull;
        numbers[i] = static_cast<std::uint32_t>(hash >> 16);
    }
    return numbers;
}

struct Account {
    std::wstring name;
    uid_t uid = 0;
};

std::optional<Account> AccountByName(const std::wstring& name) {
    // The strings in `entry` point into this buffer, so the name is copied into an Account before
    // it goes out of scope.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string utf8 = ToUtf8(name);
    // An unknown user also returns 0, but with `found` null, so both must be tested.
    if (getpwnam_r(utf8.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return Account{FromUtf8(found->pw_name), found->pw_uid};
    }
    // Windows account names ignore case.
    std::ifstream passwdFile("/etc/passwd");
    // Only local accounts appear in this file; those from other name services match by exact case
    // alone. A match is queried again in its own spelling, so the uid comes from the same source
    // as above.
    for (std::string line; std::getline(passwdFile, line);) {
        const std::string user = line.substr(0, line.find(':'));
        if (!user.empty() && FileNamesEqual(FromUtf8(user), name) &&
            getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            return Account{FromUtf8(found->pw_name), found->pw_uid};
        }
    }
    return std::nullopt;
}

std::optional<Account> AccountByUid(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return Account{FromUtf8(found->pw_name), found->pw_uid};
}

std::vector<BYTE> MakeSid(uid_t uid) {
    const auto numbers = MachineNumbers();
    const std::uint32_t sub[] = {21, numbers[0], numbers[1], numbers[2], kFirstRid + static_cast<std::uint32_t>(uid)};
    // Revision 1, five sub-authorities and the six-byte authority 5, followed by five 4-byte
    // values: 28 bytes in total.
    std::vector<BYTE> sid = {1, 5, 0, 0, 0, 0, 0, 5};
    for (std::uint32_t value : sub) {
        // Sub-authorities are little-endian: uid 1000 gives 2000, stored as D0 07 00 00.
        for (int i = 0; i < 4; ++i) sid.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
    return sid;
}

bool IsThisMachine(const wchar_t* systemName) {
    if (systemName == nullptr || *systemName == L'\0') return true;
    // Leading backslashes are dropped so that a name in the form \\HOST matches too.
    std::wstring name = systemName;
    while (!name.empty() && name.front() == L'\\') name.erase(name.begin());
    return name == L"." || FileNamesEqual(name, MachineName()) || FileNamesEqual(name, L"localhost");
}

// Copies names with the Windows buffer protocol: when any does not fit, nothing is copied and
// every size becomes what its name needs (terminator included).
bool PutNames(std::initializer_list<std::tuple<const std::wstring*, wchar_t*, DWORD*>> names) {
    bool fits = true;
    for (const auto& [text, buffer, size] : names) {
        // A null buffer counts as too small, which makes it a size query. The size pointers are
        // read unchecked, so callers must rule out null first.
        if (buffer == nullptr || *size < text->size() + 1) fits = false;
    }
    // A second pass, so that one short buffer leaves the others untouched. For "BOX" the size
    // becomes 3 on success and 4 on failure.
    for (const auto& [text, buffer, size] : names) {
        if (fits) {
            std::copy(text->begin(), text->end(), buffer);
            buffer[text->size()] = L'\0';
            *size = static_cast<DWORD>(text->size());
        } else {
            *size = static_cast<DWORD>(text->size() + 1);
        }
    }
    return fits;
}

}  // namespace

BOOL LogonUserW(const wchar_t* lpszUsername, const wchar_t* lpszDomain, const wchar_t* lpszPassword,
                DWORD dwLogonType, DWORD dwLogonProvider, HANDLE* phToken) {
    if (phToken == nullptr || lpszUsername == nullptr || *lpszUsername == L'\0' || lpszPassword == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *phToken = nullptr;
    // On Windows this logon type does not verify the credentials, which are used only for network
    // access; likewise nothing is checked here.
    if (dwLogonType != LOGON32_LOGON_NEW_CREDENTIALS ||
        (dwLogonProvider != LOGON32_PROVIDER_WINNT50 && dwLogonProvider != LOGON32_PROVIDER_DEFAULT)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    std::string password = ToUtf8(lpszPassword);
    *phToken = RegisterHandle(std::make_shared<TokenObject>(lpszUsername, lpszDomain != nullptr ? lpszDomain : L"", password));
    // The token holds its own protected copy, so the plain one is wiped.
    std::fill(password.begin(), password.end(), '\0');
    return 1;
}

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD /*DesiredAccess*/, BOOL /*OpenAsSelf*/, HANDLE* TokenHandle) {
    if (TokenHandle == nullptr || ThreadHandle != kCurrentThread) {
        SetLastError(ThreadHandle != kCurrentThread ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    *TokenHandle = nullptr;
    if (!t_impersonation) {
        SetLastError(ERROR_NO_TOKEN);
        return 0;
    }
    *TokenHandle = RegisterHandle(t_impersonation);
    // The new handle and the thread share one token object.
    return 1;
}

BOOL SetThreadToken(HANDLE* Thread, HANDLE Token) {
    // A null Thread means the calling thread, the only one whose token can be set.
    if (Thread != nullptr && *Thread != kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (Token == nullptr) {
        t_impersonation.reset();
        return 1;
    }
    auto token = LookupHandleAs<TokenObject>(Token);
    // A failed lookup leaves the current impersonation in place.
    if (!token) return 0;
    t_impersonation = std::move(token);
    return 1;
}

// Null is refused here because SetThreadToken would take it as a request to end impersonation and
// report success.
BOOL ImpersonateLoggedOnUser(HANDLE hToken) { return hToken == nullptr ? 0 : SetThreadToken(nullptr, hToken); }

BOOL RevertToSelf() {
    t_impersonation.reset();
    return 1;
}

// Returns the names as they were given to LogonUserW; without impersonation both outputs stay
// unchanged.
bool GetThreadNetworkIdentity(std::wstring& user, std::wstring& domain) {
    if (!t_impersonation) return false;
    user = t_impersonation->User();
    domain = t_impersonation->Domain();
    return true;
}

// False can mean no impersonation, a failed decryption or a refusal by `check`; the result does
// not tell them apart.
bool CheckThreadNetworkPassword(const std::function<bool(std::string_view)>& check) {
    if (!t_impersonation) return false;
    return t_impersonation->WithPassword(check);
}

BOOL LookupAccountNameW(const wchar_t* lpSystemName, const wchar_t* lpAccountName, PSID Sid, DWORD* cbSid,
                        wchar_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
    if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!IsThisMachine(lpSystemName)) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    std::wstring name = lpAccountName;
    // "BOX\anna" splits into domain BOX and user anna. A name without a backslash is looked up on
    // this machine directly.
    const std::size_t slash = name.find(L'\\');
    if (slash != std::wstring::npos) {
        const std::wstring domain = name.substr(0, slash);
        if (domain != L"." && !FileNamesEqual(domain, MachineName())) {
            SetLastError(ERROR_NONE_MAPPED);
            return 0;
        }
        name = name.substr(slash + 1);
    }
    const std::optional<Account> account = AccountByName(name);
    if (!account) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    const std::vector<BYTE> sid = MakeSid(account->uid);
    const std::wstring domain = MachineName();
    const bool sidFits = Sid != nullptr && *cbSid >= sid.size();
    // Both needed sizes are reported at once, so a caller can allocate both buffers and succeed on
    // the second call.
    if (!sidFits) {
        *cbSid = static_cast<DWORD>(sid.size());
        *cchReferencedDomainName = static_cast<DWORD>(domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!PutNames({{&domain, ReferencedDomainName, cchReferencedDomainName}})) {
        *cbSid = static_cast<DWORD>(sid.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The SID is written only after the domain name has fitted, so a failed call leaves the Sid
    // buffer untouched.
    std::memcpy(Sid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    if (peUse != nullptr) *peUse = SidTypeUser;
    return 1;
}

BOOL LookupAccountSidW(const wchar_t* lpSystemName, PSID Sid, wchar_t* Name, DWORD* cchName,
                       wchar_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
    if (Sid == nullptr || cchName == nullptr || cchReferencedDomainName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD length = GetLengthSid(Sid);
    const auto* bytes = static_cast<const BYTE*>(Sid);
    std::optional<Account> account;
    if (IsThisMachine(lpSystemName) && length == 28) {
        // The first 24 bytes are the same for every uid on this machine, so any uid serves for the
        // comparison; only the last four bytes differ.
        const std::vector<BYTE> prefix = MakeSid(0);
        if (std::equal(prefix.begin(), prefix.begin() + 24, bytes)) {
            std::uint32_t rid = 0;
            for (int i = 0; i < 4; ++i) rid |= static_cast<std::uint32_t>(bytes[24 + i]) << (8 * i);
            // Smaller values would wrap around to a huge uid in the subtraction. The bytes D0 07
            // 00 00 give 2000 and so uid 1000.
            if (rid >= kFirstRid) account = AccountByUid(static_cast<uid_t>(rid - kFirstRid));
        }
    }
    if (!account) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    const std::wstring domain = MachineName();
    // Both names go in one call so that a single short buffer makes both needed sizes known.
    if (!PutNames({{&account->name, Name, cchName}, {&domain, ReferencedDomainName, cchReferencedDomainName}})) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (peUse != nullptr) *peUse = SidTypeUser;
    return 1;
}

DWORD GetLengthSid(PSID pSid) {
    if (pSid == nullptr) return 0;
    const auto* bytes = static_cast<const BYTE*>(pSid);
    // The second byte counts the 4-byte sub-authorities after the 8-byte head, so 5 gives 28. The
    // count is taken as it stands, without a check against the real buffer length.
    return 8 + 4 * static_cast<DWORD>(bytes[1]);
}

}  // namespace Platform
