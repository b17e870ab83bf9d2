/*
 * Fills in plain records in the manner of the Windows security calls and reduces them to a POSIX
 * folder mode. A caller initialises a list and a descriptor, adds entries, attaches the list, and
 * passes the descriptor inside SECURITY_ATTRIBUTES to FolderModeFor. The initialising calls must
 * come first, because the later ones check the revision they store. Failures go through Fail,
 * which sets the last error and returns 0; success leaves the last error as it was.
 */
#include "Platform/Windows/System/Security.h"

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {

namespace {

BOOL Fail(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
}

constexpr LONG kErrorRevisionMismatch = 1306;
constexpr LONG kErrorInvalidSid = 1337;

}  // namespace

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, const SID* /*domain*/, SID* sid, DWORD* size) {
    if (sid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (type) {
        case WinLocalSystemSid: sid->text = L"S-1-5-18"; break;
        case WinBuiltinAdministratorsSid: sid->text = L"S-1-5-32-544"; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    // Reports the fixed maximum of 68, whichever SID was written.
    if (size != nullptr) *size = SECURITY_MAX_SID_SIZE;
    return 1;
}

BOOL InitializeAcl(ACL* acl, DWORD /*length*/, DWORD revision) {
    if (acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (revision != ACL_REVISION) return Fail(kErrorRevisionMismatch);
    *acl = ACL{revision, {}};
    return 1;
}

BOOL AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD accessMask, const SID* sid) {
    if (acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (revision != ACL_REVISION || acl->revision != ACL_REVISION) return Fail(kErrorRevisionMismatch);
    if (sid == nullptr || sid->text.empty()) return Fail(kErrorInvalidSid);
    // The entry holds its own copy of the SID, so the caller may reuse the one it passed.
    acl->entries.push_back(ACCESS_ALLOWED_ENTRY{*sid, accessMask, flags});
    return 1;
}

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
    if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kErrorRevisionMismatch);
    *descriptor = SECURITY_DESCRIPTOR{revision, nullptr, false, nullptr};
    return 1;
}

BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* descriptor, const SID* owner, BOOL /*defaulted*/) {
    if (descriptor == nullptr || descriptor->revision != SECURITY_DESCRIPTOR_REVISION) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Only the pointer is stored, so the SID must stay alive as long as the descriptor's owner is
    // used.
    descriptor->owner = owner;
    return 1;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, const ACL* dacl, BOOL /*defaulted*/) {
    if (descriptor == nullptr || descriptor->revision != SECURITY_DESCRIPTOR_REVISION) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    descriptor->daclPresent = present != 0;
    // With present at 0 the list passed in is ignored. Otherwise it is borrowed, not copied, and
    // must outlive the descriptor's use.
    descriptor->dacl = present ? dacl : nullptr;
    return 1;
}

// Neither the owner nor the entries are examined: a list that is present and not null gives 0700,
// even an empty one.
unsigned FolderModeFor(const SECURITY_ATTRIBUTES* attributes) {
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return 0777;
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    // A present but null list grants everyone everything, as on Windows.
    if (!descriptor->daclPresent || descriptor->dacl == nullptr) return 0777;
    return 0700;
}

}  // namespace Platform
