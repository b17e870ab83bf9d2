// Folders created with a security descriptor that carries a discretionary list are the
// running account's alone (mode 0700); without one they get the default mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/Security.h"

namespace Platform {
namespace {

// Translates the Windows path to its host path and keeps the permission bits together with the
// set-id and sticky bits, dropping the file type. If stat fails, the zeroed structure gives 0 and
// the failure is recorded.
unsigned ModeOf(const wchar_t* path) {
    struct stat st {};
    EXPECT_EQ(::stat(MapPath(path).c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(FolderSecurityTest, DescriptorWithAListMakesAPrivateFolder) {
    Orvena::Testing::ScopedPlatformRoot root;
    SID administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, &administrators, nullptr));
    EXPECT_EQ(administrators.text, L"S-1-5-32-544");
    ACL acl;
    ASSERT_TRUE(InitializeAcl(&acl, 1024, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAceEx(&acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                                      &administrators));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The 1 says that a list is present. Together with a non-null list it is what makes the folder
    // private.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, 1, &acl, 0));
    SECURITY_ATTRIBUTES attributes{12, &descriptor, 0};

    ASSERT_TRUE(CreateDirectoryW(L"C:\\Private", &attributes));
    EXPECT_EQ(ModeOf(L"C:\\Private"), 0700u);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Open", nullptr));
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The expected mode follows the mask of the running process: with 022 it is 0755.
    EXPECT_EQ(ModeOf(L"C:\\Open"), 0777u & ~mask);
    // A present but null list grants everyone everything, as on Windows.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, 1, nullptr, 0));
    // The same descriptor is used again, now with the present flag but no list, and must give the
    // same mode as no descriptor at all.
    ASSERT_TRUE(CreateDirectoryW(L"C:\\NullList", &attributes));
    EXPECT_EQ(ModeOf(L"C:\\NullList"), ModeOf(L"C:\\Open"));
}

TEST(FolderSecurityTest, ListEntriesAreChecked) {
    ACL acl;
    // This revision differs from ACL_REVISION and must be refused before the list is usable.
    EXPECT_FALSE(InitializeAcl(&acl, 1024, 3));
    EXPECT_EQ(GetLastError(), 1306u);
    ASSERT_TRUE(InitializeAcl(&acl, 1024, ACL_REVISION));
    SID empty;
    // A SID that was never filled in is rejected with a code of its own; a null pointer is
    // rejected as well.
    EXPECT_FALSE(AddAccessAllowedAceEx(&acl, ACL_REVISION, 0, GENERIC_ALL, &empty));
    EXPECT_EQ(GetLastError(), 1337u);
    EXPECT_FALSE(AddAccessAllowedAceEx(&acl, ACL_REVISION, 0, GENERIC_ALL, nullptr));
    SID system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, &system, nullptr));
    EXPECT_EQ(system.text, L"S-1-5-18");
    EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(1), nullptr, &system, nullptr));
}

}  // namespace
}  // namespace Platform
