#pragma once
// Security descriptors for the objects this layer creates, with the shape of the Windows
// calls: well-known SIDs, an access-control list of allowed entries, and a descriptor with an
// owner and a discretionary list. Our own records, not Windows' binary layout.
//
// How this machine applies them: a folder created with a descriptor that carries a
// discretionary list (CreateDirectoryW) is given mode 0700, open to the running account only;
// the list's accounts (Administrators, LocalSystem) stand for that account here.
#include <string>
#include <vector>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

enum WELL_KNOWN_SID_TYPE {
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
};

// A SID in its text form ("S-1-5-32-544").
struct SID {
    std::wstring text;
};

struct ACCESS_ALLOWED_ENTRY {
    SID sid;
    DWORD accessMask;
    DWORD flags;
};

struct ACL {
    DWORD revision = 0;
    std::vector<ACCESS_ALLOWED_ENTRY> entries;
};

struct SECURITY_DESCRIPTOR {
    DWORD revision = 0;
    const SID* owner = nullptr;
    bool daclPresent = false;
    const ACL* dacl = nullptr;
};

// Only the two SIDs above; others fail with ERROR_INVALID_PARAMETER.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, const SID* domain, SID* sid, DWORD* size);
BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
// A wrong revision gives ERROR_REVISION_MISMATCH, a null or empty SID ERROR_INVALID_SID.
BOOL AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD accessMask, const SID* sid);
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* descriptor, const SID* owner, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, const ACL* dacl, BOOL defaulted);

// The mode a new folder gets from optional security attributes.
unsigned FolderModeFor(const SECURITY_ATTRIBUTES* attributes);

}  // namespace Platform
