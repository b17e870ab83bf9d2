/*
 * Checks the locale name lookup through a table of identifiers, the machine-default identifiers
 * and the failure path. Cases that depend on the machine's language run under a temporary platform
 * root, so its settings file decides the result. The failure test captures trace events and also
 * calls the underlying conversion directly to pin its buffer rules.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVCore/Globalization/LocaleName.h"
#include "NativeFramework/KVCore/KVWin32/LocaleNames.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;

struct NameCase {
    KVWin32::LCID lcid;
    const wchar_t* name;
};

class LocaleNameTest : public ::testing::TestWithParam<NameCase> {
protected:
    Orvena::Testing::ScopedPlatformRoot m_root;
};

TEST_P(LocaleNameTest, NamesAsWindowsWritesThem) { EXPECT_EQ(Globalization::GetLocaleName(GetParam().lcid), GetParam().name); }

// The last two identifiers are defaults rather than fixed languages; with no language written to
// the root they resolve to en-US. 0x007F expects an empty name.
INSTANTIATE_TEST_SUITE_P(Identifiers, LocaleNameTest,
                         ::testing::Values(NameCase{0x0409, L"en-US"}, NameCase{0x0407, L"de-DE"},
                                           NameCase{0x0C0A, L"es-ES"}, NameCase{0x0416, L"pt-BR"},
                                           NameCase{0x0804, L"zh-CN"}, NameCase{0x0404, L"zh-TW"},
                                           NameCase{0x241A, L"sr-Latn-RS"}, NameCase{0x0009, L"en"},
                                           NameCase{0x007F, L""}, NameCase{0x0800, L"en-US"},
                                           NameCase{0x0400, L"en-US"}));

TEST(LocaleNameDefaultsTest, DefaultsFollowTheMachinesLanguage) {
    Orvena::Testing::ScopedPlatformRoot root;
    // The setting must be written before the lookup, which then resolves 0x0800 to German instead
    // of en-US.
    Orvena::Testing::WriteFile(Platform::Root() / "windows" / "system.ini", "language = 0x0407\n");
    EXPECT_EQ(Globalization::GetLocaleName(0x0800), L"de-DE");
}

TEST(LocaleNameFailureTest, UnknownIdentifierGivesEmptyTextAndAWarning) {
    Testing::CoreTraceCapture capture;
    EXPECT_EQ(Globalization::GetLocaleName(0x1234), L"");
    const auto events = capture.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, L"KVN.Core");
    EXPECT_EQ(events[0].kind, Diagnostics::TraceEventKind::Warning);
    EXPECT_EQ(events[0].function, L"KVCore::Globalization::GetLocaleName");
    // 0x1234 prints in decimal as 4660, and 87 is ERROR_INVALID_PARAMETER.
    EXPECT_EQ(events[0].message, L"Cannot translate locale '4660' to name: 87.");

    // "en-US" needs 6 characters with its null, so 3 fail, while a null buffer of size 0 asks for
    // the needed size.
    wchar_t small[3];
    EXPECT_EQ(KVWin32::LCIDToLocaleName(0x0409, small, 3, 0), 0);
    EXPECT_EQ(KVWin32::LCIDToLocaleName(0x0409, nullptr, 0, 0), 6);
    EXPECT_EQ(KVWin32::LCIDToLocaleName(0x0009, nullptr, 0, 0), 0) << "neutral names need the flag";
}

}  // namespace
