/*
 * Checks that the machine's GUID and token survive in the registry exactly as they were set.
 * Values go in through the stores, through raw registry calls or through a separate tool process,
 * and are read back by a different route, so a mistake shared by Set and Get would still show.
 * Injected registry faults cover refused writes and reads. Each test has its own platform root,
 * which acts as a fresh machine without either key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CORE/IdentificationSystem/Guid.h"
#include "CORE/IdentificationSystem/Token.h"
#include "CORE/IdentificationSystem/tests/CapturedLog.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Registry/Registry.h"

namespace Orvena::CORE::Testing {
namespace {

using namespace Platform;

// Where the stores' keys land: the 32-bit view of HKEY_LOCAL_MACHINE\Software.
const std::wstring kGuidKey = L"Software\\WOW6432Node\\Orvena\\Ruraz9\\GUID";
const std::wstring kTokenKey = L"Software\\WOW6432Node\\Orvena\\Ruraz9\\TOKEN";

// The default value of a key read straight from the registry in its native view.
std::optional<std::wstring> RawDefaultValue(const std::wstring& keyPath) {
    HKEY key = nullptr;
    // Opening in the 64-bit view switches redirection off, which is why the key constants spell
    // out WOW6432Node.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t buffer[256] = {};
    // One character of the zeroed buffer is held back, so the text ends in a NUL even if the
    // stored data has none. A value that does not fit makes the query fail and gives nullopt.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, L"", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the result is judged, so the early return below does not leak the handle.
    RegCloseKey(key);
    // A key without a default value ends here too, so nullopt does not tell it apart from a
    // missing key.
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(buffer);
}

// A null `value` creates the key but leaves its default value unset, which is not the same as
// storing an empty string. The function returns void because the ASSERT macros need that; a
// failure leaves this helper but not the calling test.
void CreateKeyWithDefault(const std::wstring& keyPath, const std::wstring* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
        // The registry counts bytes and includes the terminator: a GUID of 36 characters is stored
        // as 37 * sizeof(wchar_t) bytes.
        ASSERT_EQ(RegSetValueExW(key, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                                 static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

class IdentityStoreTest : public ::testing::Test {
protected:
    Orvena::Testing::ScopedPlatformRoot _root;
};

// The GUID is read back in the form it was written (the node's), whatever that form is: the
// agent presents one form across restarts.
TEST_F(IdentityStoreTest, GuidIsStoredInThe32BitViewAndReadBackAsStored) {
    Guid guid;
    // Lower case, upper case, and braces with mixed case: a store that normalised its input would
    // fail on at least one of them.
    for (const std::string form : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                   "{6f9619ff-8B86-d011-B42D-00c04fc964ff}"}) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(guid.Set(form));
        // Widening character by character is enough because the forms are plain ASCII.
        EXPECT_EQ(RawDefaultValue(kGuidKey), std::wstring(form.begin(), form.end()));
        EXPECT_EQ(guid.Get(), form);
    }
}

TEST_F(IdentityStoreTest, TokenIsStoredBesideTheGuidAndReadBackAsStored) {
    Token token;
    ASSERT_TRUE(token.Set("AbC.def-9"));
    EXPECT_EQ(RawDefaultValue(kTokenKey), L"AbC.def-9");
    EXPECT_EQ(token.Get(), "AbC.def-9");
    // Shorter than the first token, so a leftover tail of the old value would show up in the next
    // read.
    ASSERT_TRUE(token.Set("second"));
    EXPECT_EQ(token.Get(), "second");
}

// A fresh machine has neither key: that is its state, not an error, and the log says so below
// the error level, naming the key.
TEST_F(IdentityStoreTest, MissingKeysGiveNothingAndSayWhichKeyBelowTheErrorLevel) {
    CapturedLog log;
    EXPECT_EQ(Guid().Get(), std::nullopt);
    EXPECT_EQ(Token().Get(), std::nullopt);
    // The log names the path without WOW6432Node, unlike the raw key constants above.
    EXPECT_EQ(log.Count("DBG", "No GUID stored yet: Software\\Orvena\\Ruraz9\\GUID does not exist"), 1u);
    EXPECT_EQ(log.Count("DBG", "No token stored yet: Software\\Orvena\\Ruraz9\\TOKEN does not exist"), 1u);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(" ERR  "), std::string::npos) << line;
}

TEST_F(IdentityStoreTest, KeysWithoutADefaultValueHoldEmptyValues) {
    // An existing key without a value reads as an empty string, whereas a missing key reads as
    // nullopt; callers can tell the two states apart.
    CreateKeyWithDefault(kGuidKey, nullptr);
    CreateKeyWithDefault(kTokenKey, nullptr);
    EXPECT_EQ(Guid().Get(), "");
    EXPECT_EQ(Token().Get(), "");
}

TEST_F(IdentityStoreTest, ValuesWrittenByOthersAreRead) {
    const std::wstring guidText = L"abcdef01-2345-6789-abcd-ef0123456789";
    // U+00E9 must come back as the two UTF-8 bytes C3 A9, which shows that the wide text is
    // converted and not cut down to single bytes.
    const std::wstring tokenText = L"tok\u00e9n";
    CreateKeyWithDefault(kGuidKey, &guidText);
    CreateKeyWithDefault(kTokenKey, &tokenText);
    EXPECT_EQ(Guid().Get(), "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(Token().Get(), "tok\xC3\xA9n");
}

// `name` becomes the last part of the test's name, `call` is the registry function made to fail.
struct RefusedCall {
    const char* name;
    RegistryCall call;
};

class RefusedRegistryTest : public IdentityStoreTest, public ::testing::WithParamInterface<RefusedCall> {};

// A store that could not write its value must not report the value as kept.
TEST_P(RefusedRegistryTest, SetReportsFailure) {
    CapturedLog log;
    // The one fault has to reach both stores, although they write to different keys.
    ASSERT_TRUE(InjectRegistryFault({.call = GetParam().call, .keyPath = L"", .error = ERROR_ACCESS_DENIED}));
    EXPECT_FALSE(Guid().Set("11111111-2222-3333-4444-555555555555"));
    EXPECT_FALSE(Token().Set("token"));
    // Lifted before reading back, so that Get reports what is really stored and not another
    // refusal.
    ClearRegistryFaults();
    // Deliberately not a check for nullopt: when just SetValue is refused, the key may already
    // have been created and then reads as empty.
    EXPECT_NE(Guid().Get(), "11111111-2222-3333-4444-555555555555");
    EXPECT_NE(Token().Get(), "token");
    EXPECT_GE(log.Lines().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedRegistryTest,
                         ::testing::Values(RefusedCall{"CreateKey", RegistryCall::CreateKey},
                                           RefusedCall{"SetValue", RegistryCall::SetValue}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityStoreTest, UnreadableKeysGiveNothing) {
    // Stored first, so that nullopt below can come from the refused open and not from a missing
    // key.
    ASSERT_TRUE(Guid().Set("11111111-2222-3333-4444-555555555555"));
    ASSERT_TRUE(Token().Set("token"));
    ASSERT_TRUE(InjectRegistryFault({.call = RegistryCall::OpenKey, .keyPath = L"", .error = ERROR_ACCESS_DENIED}));
    EXPECT_EQ(Guid().Get(), std::nullopt);
    EXPECT_EQ(Token().Get(), std::nullopt);
}

Orvena::Testing::ProcessResult RunTool(const std::vector<std::string>& arguments) {
    return Orvena::Testing::RunProcess(ORV_IDENTITY_STORE_TOOL, arguments);
}

// Goes both ways, tool writes and test reads, then the reverse. A value held in process memory
// instead of the registry would fail one half.
TEST_F(IdentityStoreTest, AnotherProcessOfTheMachineSeesTheSameIdentity) {
    const auto setGuid = RunTool({"set-guid", "deadbeef-0000-1111-2222-333344445555"});
    ASSERT_EQ(setGuid.exitStatus, 0) << setGuid.output;
    const auto setToken = RunTool({"set-token", "t0k3n"});
    ASSERT_EQ(setToken.exitStatus, 0) << setToken.output;
    EXPECT_EQ(Guid().Get(), "deadbeef-0000-1111-2222-333344445555");
    EXPECT_EQ(Token().Get(), "t0k3n");

    ASSERT_TRUE(Guid().Set("cafebabe-0000-1111-2222-333344445555"));
    ASSERT_TRUE(Token().Set("next"));
    const auto getGuid = RunTool({"get-guid"});
    EXPECT_EQ(getGuid.exitStatus, 0);
    // An exact match, so the tool must print the value without a line end.
    EXPECT_EQ(getGuid.output, "cafebabe-0000-1111-2222-333344445555");
    const auto getToken = RunTool({"get-token"});
    EXPECT_EQ(getToken.exitStatus, 0);
    EXPECT_EQ(getToken.output, "next");
}

TEST_F(IdentityStoreTest, AnotherMachineHasNoIdentity) {
    ASSERT_TRUE(Guid().Set("deadbeef-0000-1111-2222-333344445555"));
    // A second root while the first still exists: the tool now runs against an empty machine, and
    // its exit status of 3 separates "nothing stored" from the 0 of a successful read.
    Orvena::Testing::ScopedPlatformRoot otherMachine;
    EXPECT_EQ(RunTool({"get-guid"}).exitStatus, 3);
    EXPECT_EQ(RunTool({"get-token"}).exitStatus, 3);
}

}  // namespace
}  // namespace Orvena::CORE::Testing
