/*
 * Exercises the registry key wrapper through its whole cycle: test for existence, create, open,
 * write, read and delete. Each test sets up a ScopedPlatformRoot before it touches a key, and the
 * checks count on starting without the keys they create. Where a test needs a particular value
 * type, it writes through the raw registry calls and reads back through the wrapper.
 */
#include "Platform/AgentCommon/WxRegKey.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::wxRegKey;
using Orvena::Testing::ScopedPlatformRoot;

const wxString kGuidKey = "Software\\Orvena\\Ruraz9\\GUID";

TEST(WxRegKeyTest, DefaultValueWrittenAndReadInThe32BitView) {
    ScopedPlatformRoot root;
    {
        wxRegKey key(wxRegKey::HKLM, kGuidKey, wxRegKey::WOW64ViewMode_32);
        EXPECT_FALSE(key.Exists());
        // Opening for reading does not create the key, so it fails until Create has run.
        EXPECT_FALSE(key.Open(wxRegKey::Read));
        ASSERT_TRUE(key.Create());
        ASSERT_TRUE(key.Open(wxRegKey::Write));
        // An empty name stands for the key's default value, the one QueryDefaultValue reads below.
        ASSERT_TRUE(key.SetValue(wxString(), "0a1b2c3d-guid"));
        EXPECT_TRUE(key.Close());
    }
    wxRegKey key(wxRegKey::HKLM, kGuidKey, wxRegKey::WOW64ViewMode_32);
    ASSERT_TRUE(key.Exists());
    ASSERT_TRUE(key.Open(wxRegKey::Read));
    EXPECT_EQ(key.QueryDefaultValue(), "0a1b2c3d-guid");
    key.Close();

    // The 32-bit view of HKLM\Software lives under WOW6432Node. The same path in the 64-bit view
    // therefore finds nothing, while spelling out the node finds the key.
    wxRegKey native(wxRegKey::HKLM, kGuidKey, wxRegKey::WOW64ViewMode_64);
    EXPECT_FALSE(native.Exists());
    wxRegKey node(wxRegKey::HKLM, "Software\\WOW6432Node\\Orvena\\Ruraz9\\GUID");
    EXPECT_TRUE(node.Exists());
}

TEST(WxRegKeyTest, KeyWithoutDefaultValueReadsEmpty) {
    ScopedPlatformRoot root;
    wxRegKey key(wxRegKey::HKLM, kGuidKey, wxRegKey::WOW64ViewMode_32);
    ASSERT_TRUE(key.Create());
    // Preset, so the check below proves that the call empties the variable and does not just leave
    // it alone.
    wxString value = "unchanged";
    EXPECT_TRUE(key.QueryValue(wxString(), value));
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(key.QueryDefaultValue(), "");
    // Reading an unset default value succeeds with empty text, so only HasValue tells unset from
    // empty.
    EXPECT_FALSE(key.HasValue(wxString()));
    // A missing named value is a failure.
    EXPECT_FALSE(key.QueryValue("Missing", value));
    EXPECT_EQ(key.GetLastError(), Platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key.Create(false));  // exists already
}

TEST(WxRegKeyTest, ReadOnlyKeyIsReopenedForWriting) {
    ScopedPlatformRoot root;
    {
        wxRegKey key(wxRegKey::HKCU, "Software\\Orvena");
        ASSERT_TRUE(key.Create());
    }
    wxRegKey key(wxRegKey::HKCU, "Software\\Orvena");
    ASSERT_TRUE(key.Open(wxRegKey::Read));
    EXPECT_TRUE(key.SetValue("Name", "v"));
    // Value names ignore case: written as "Name", found as "NAME", deleted as "name".
    EXPECT_TRUE(key.HasValue("NAME"));
    EXPECT_TRUE(key.DeleteValue("name"));
    EXPECT_FALSE(key.HasValue("Name"));
}

TEST(WxRegKeyTest, ExpandableStringsExpandUnlessRaw) {
    ScopedPlatformRoot root;
    setenv("ORV_WXREGKEY_TEST_DIR", "/opt/x", 1);
    wxRegKey key(wxRegKey::HKLM, "Software\\Orvena");
    ASSERT_TRUE(key.Create());
    // Three cases in one text: a variable that is set, one that is not, and a lone percent sign.
    const std::wstring text = L"%ORV_WXREGKEY_TEST_DIR%\\bin;%ORV_NOT_SET_ANYWHERE%;100%";
    Platform::HKEY raw = nullptr;
    ASSERT_EQ(Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvena", 0, Platform::KEY_WRITE, &raw),
              Platform::ERROR_SUCCESS);
    // The size is in bytes and counts the terminating null, hence the one added before
    // multiplying.
    ASSERT_EQ(Platform::RegSetValueExW(raw, L"Path", 0, Platform::REG_EXPAND_SZ,
                                       reinterpret_cast<const Platform::BYTE*>(text.c_str()),
                                       static_cast<Platform::DWORD>((text.size() + 1) * sizeof(wchar_t))),
              Platform::ERROR_SUCCESS);
    const Platform::DWORD number = 1;
    ASSERT_EQ(Platform::RegSetValueExW(raw, L"Number", 0, Platform::REG_DWORD,
                                       reinterpret_cast<const Platform::BYTE*>(&number), sizeof number),
              Platform::ERROR_SUCCESS);
    Platform::RegCloseKey(raw);
    // Makes sure the second variable is unset even if the surrounding environment defines it.
    unsetenv("ORV_NOT_SET_ANYWHERE");

    wxString value;
    ASSERT_TRUE(key.QueryValue("Path", value));
    // Only the set variable is replaced; the unknown name keeps its percent signs and the lone one
    // stays.
    EXPECT_EQ(value, "/opt/x\\bin;%ORV_NOT_SET_ANYWHERE%;100%");
    ASSERT_TRUE(key.QueryValue("Path", value, true));
    EXPECT_EQ(value, wxString(text));
    // A number is refused as text and not converted, and the error tells this apart from a missing
    // value.
    EXPECT_FALSE(key.QueryValue("Number", value));
    EXPECT_EQ(key.GetLastError(), Platform::ERROR_INVALID_DATA);
    unsetenv("ORV_WXREGKEY_TEST_DIR");
}

}  // namespace
