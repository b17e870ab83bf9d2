/*
 * Exercises the registry calls end to end and checks both what a caller gets back and, through
 * direct SQLite reads, what the registry file holds. The RegistryTest tests set up a
 * ScopedPlatformRoot first, so each starts from a registry of its own, and declare their Key
 * holders after it, so handles are closed before the root goes away. Small wrappers carry the
 * traffic: Create and Open fill a Key, SetString and SetDword write through it, and ReadValue,
 * SubKeys and ValueNames read back. The last tests share one registry between threads and then
 * between processes, where this same program is started again as a child to run the disabled test.
 */
#include "Platform/Windows/Registry/Registry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace Platform;
using Orvena::Testing::ScopedPlatformRoot;

// Closes a key at the end of a scope.
class Key {
public:
    Key() = default;
    ~Key() { Reset(); }
    // A copy would close the same handle a second time, and a second close reports
    // ERROR_INVALID_HANDLE or could hit a handle opened since.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Closes the held handle before giving out the address, so one Key can take several opens in
    // turn without leaking the earlier ones. After a failed open the Key therefore no longer holds
    // its previous handle.
    HKEY* Out() {
        Reset();
        return &_key;
    }
    HKEY Get() const { return _key; }
    // Lets a Key be passed straight to the registry calls. Ownership stays with the Key, so the
    // result must not be closed by hand.
    operator HKEY() const { return _key; }
    void Reset() {
        // The result of the close is dropped here; tests that check what RegCloseKey returns hold
        // a plain HKEY instead.
        if (_key) RegCloseKey(_key);
        _key = nullptr;
    }

private:
    HKEY _key = nullptr;
};

// The parent must not be the handle that `key` holds at the time: Out() closes it while the
// arguments are made, and the call would then get a closed parent.
LONG Create(HKEY parent, const wchar_t* path, Key& key, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.Out(), disposition);
}

// The default access names no WOW64 view, so such an open follows the view of the process.
LONG Open(HKEY parent, const wchar_t* path, Key& key, REGSAM sam = KEY_READ) {
    return RegOpenKeyExW(parent, path, 0, sam, key.Out());
}

// The size counts one character more than the text, so the terminating zero of c_str() is stored
// too. For REG_MULTI_SZ that extra zero closes the list: the four characters x, 0, y, 0 go out as
// x, 0, y, 0, 0.
LONG SetString(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Hands over the four bytes of the parameter as they lie in memory, so on a little-endian machine
// 0x01020304 is written as 4, 3, 2, 1.
LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Reads a value through the size protocol: size first, then the data.
struct Read {
    // The result of the last query made. When the size query fails, this holds its error and
    // `data` stays empty.
    LONG error = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    std::string data;
};

// The first query passes no buffer and learns the size in bytes; the second fetches the data into
// a buffer of that size. For an empty value the second call still gets a non-null pointer with
// size 0, so it is a real data request and not another size query.
Read ReadValue(HKEY key, const wchar_t* name) {
    Read read;
    DWORD size = 0;
    read.error = RegQueryValueExW(key, name, nullptr, &read.type, nullptr, &size);
    if (read.error != ERROR_SUCCESS) return read;
    read.data.resize(size);
    read.error = RegQueryValueExW(key, name, nullptr, &read.type, reinterpret_cast<BYTE*>(read.data.data()), &size);
    // The second call writes the size again, so the buffer is cut to what that call reported.
    read.data.resize(size);
    return read;
}

// Copies the bytes instead of casting the pointer, since a char buffer need not be aligned for
// wchar_t. A stored terminating zero stays part of the result, which is why callers compare with
// the text plus L'\0'.
std::wstring AsWide(const std::string& data) {
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    return text;
}

// Asks for index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS, so the result has the order of the
// enumeration. Another error is recorded as a test failure and ends the loop, which would
// otherwise never stop.
std::vector<std::wstring> SubKeys(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set anew in each round, because the call replaces the buffer size with the length of the
        // name, without its zero.
        DWORD size = 256;
        LONG rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// Works as SubKeys does, but over values and without asking for their data. The default value
// appears as an empty string.
std::vector<std::wstring> ValueNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD size = 256;
        LONG rc = RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// Takes unsigned numbers so that bytes such as 0xFF can be listed without a narrowing error; each
// is cut to its low eight bits.
std::string Bytes(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (unsigned b : bytes) out += static_cast<char>(b);
    return out;
}

// Adds no terminating zero. A test that wants one puts it into the text, which makes it possible
// to write a string value without any.
std::string WideBytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The raw bytes the registry file holds for a value, read with SQLite directly.
std::string StoredBytes(const std::string& valueName) {
    sqlite3* db = nullptr;
    // A second, read-only connection sees only committed data, so a value found here has really
    // reached the file and not just the state of the store.
    EXPECT_EQ(sqlite3_open_v2(RegistryFilePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The search goes by the exact stored spelling of the value's name and not by key, so a test
    // must use a name that occurs once in the whole registry file.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT data FROM reg_values WHERE name = ?1", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, valueName.c_str(), -1, SQLITE_TRANSIENT);
    std::string bytes;
    // The bytes are copied before the statement is finalized, because SQLite owns the column's
    // memory and frees it then.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        bytes.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    } else {
        ADD_FAILURE() << "no stored value " << valueName;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return bytes;
}

// ---- values ----------------------------------------------------------------------------

struct TypeCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters and digits.
    const char* label;
    DWORD type;
    std::string data;  // as the caller gives and gets it
};

class RegistryValueTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Writes through one handle and reads through another that was opened afterwards, so the value has
// to come from the store. The size is asked for on its own first, then the data is read and
// compared byte for byte.
TEST_P(RegistryValueTypeTest, ValueRoundTripsWithItsTypeAndSize) {
    ScopedPlatformRoot root;
    const TypeCase& c = GetParam();
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Types", key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"V", 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);

    Key reader;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Types", reader), ERROR_SUCCESS);
    // Type starts at 99 because REG_NONE is 0: a start of 0 would let the REG_NONE cases pass even
    // if the call wrote no type.
    DWORD type = 99, size = 0;
    ASSERT_EQ(RegQueryValueExW(reader, L"V", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    Read read = ReadValue(reader, L"V");
    ASSERT_EQ(read.error, ERROR_SUCCESS);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.data, c.data);
}

// The cases cover text whose stored size differs from the caller's. The first has seven characters
// and a zero, 32 bytes with a four-byte wchar_t, but takes nine UTF-16 units, 18 bytes, since the
// G clef needs two. The multi-string gives its length, 6, because a plain literal would end at the
// first zero. Strings without a terminator and empty data must come back without one being added.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryValueTypeTest,
    ::testing::Values(TypeCase{"Sz", REG_SZ, WideBytes(std::wstring(L"Gr\u00FC\u00DFe \U0001D11E") + L'\0')},
                      TypeCase{"ExpandSz", REG_EXPAND_SZ, WideBytes(std::wstring(L"%WINDIR%\\x") + L'\0')},
                      TypeCase{"MultiSz", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0bc\0\0", 6))},
                      TypeCase{"SzWithoutTerminator", REG_SZ, WideBytes(L"raw")},
                      TypeCase{"EmptySz", REG_SZ, std::string()},
                      TypeCase{"Dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
                      TypeCase{"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
                      TypeCase{"Binary", REG_BINARY, Bytes({0, 0xFF, 0, 0x10, 0})},
                      TypeCase{"NoneEmpty", REG_NONE, std::string()},
                      TypeCase{"NoneWithData", REG_NONE, Bytes({9, 8})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryTest, StringsAreStoredAsUtf16LeWhateverTheCallersWideCharacter) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena", key), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, L"Text", L"A\u00E9\U0001D11E"), ERROR_SUCCESS);
    // The explicit length keeps the zeros inside the literal; without it the text would be just
    // "x".
    ASSERT_EQ(SetString(key, L"Multi", std::wstring(L"x\0y\0", 4), REG_MULTI_SZ), ERROR_SUCCESS);

    // 'A', e-acute, G clef as a surrogate pair, terminating zero.
    EXPECT_EQ(StoredBytes("Text"), Bytes({0x41, 0, 0xE9, 0, 0x34, 0xD8, 0x1E, 0xDD, 0, 0}));
    EXPECT_EQ(StoredBytes("Multi"), Bytes({'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}));
    DWORD dword = 0x01020304;
    ASSERT_EQ(SetDword(key, L"Number", dword), ERROR_SUCCESS);
    EXPECT_EQ(StoredBytes("Number"), Bytes({4, 3, 2, 1}));

    // REG_SZ sizes count the caller's characters with the terminating zero.
    DWORD size = 0;
    // Three characters and the zero make four of the caller's units, although the file holds five
    // UTF-16 units for the same text. The reported size must be the one the caller has to
    // allocate.
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
}

// Names are kept as UTF-8 with lone surrogates in their three-byte form; files made before
// must keep reading back the same, so the bytes are pinned here.
TEST(RegistryTest, NamesKeepTheirStoredBytes) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena", key), ERROR_SUCCESS);
    struct Case {
        std::wstring name;
        std::string stored;
        std::string folded;
    };
    // The first two show folding: e-acute C3 A9 becomes C3 89, while the G clef has no case and
    // stays. The rest are surrogates, each encoded by itself: 0xD834 gives ED A0 B4 and 0xDD1E
    // gives ED B4 9E, where the joined character would be F0 9D 84 9E.
    const Case cases[] = {
        {L"caf\u00E9", "caf\xC3\xA9", "CAF\xC3\x89"},
        {L"g\U0001D11E", "g\xF0\x9D\x84\x9E", "G\xF0\x9D\x84\x9E"},
        {std::wstring(L"lone") + wchar_t(0xD800), "lone\xED\xA0\x80", "LONE\xED\xA0\x80"},
        // In file names this code point stands for the byte 0x80; here it is a surrogate like any other.
        {std::wstring(L"esc") + wchar_t(0xDC80), "esc\xED\xB2\x80", "ESC\xED\xB2\x80"},
        // A pair in wide text stays two code points, so it reads back as it was given.
        {std::wstring(L"pair") + wchar_t(0xD834) + wchar_t(0xDD1E), "pair\xED\xA0\xB4\xED\xB4\x9E",
         "PAIR\xED\xA0\xB4\xED\xB4\x9E"},
    };
    for (const Case& c : cases) ASSERT_EQ(SetDword(key, c.name.c_str(), 1), ERROR_SUCCESS);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(RegistryFilePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const Case& c : cases) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT folded FROM reg_values WHERE name = ?1", -1, &stmt, nullptr), SQLITE_OK);
        sqlite3_bind_text(stmt, 1, c.stored.data(), static_cast<int>(c.stored.size()), SQLITE_TRANSIENT);
        // The search compares with the expected bytes, so finding a row already proves how the
        // name is stored; only the folded form is left to check.
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << c.stored;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), c.folded);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    // The way back through the registry call: each name must return with the same wide characters,
    // including the pair that stays two units.
    const std::vector<std::wstring> names = ValueNames(key);
    for (const Case& c : cases) EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end());
}

TEST(RegistryTest, BufferProtocolReportsTheNeededSize) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena", key), ERROR_SUCCESS);
    const std::wstring text = L"0123456789";
    ASSERT_EQ(SetString(key, L"Text", text), ERROR_SUCCESS);
    // Ten digits and the zero: 11 units, or 44 bytes when wchar_t has four.
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));

    wchar_t small[4] = {L'q', L'q', L'q', L'q'};
    DWORD size = sizeof small;
    DWORD type = 0;
    // The buffer holds four units where 11 are needed. The call fails, yet it still reports the
    // needed size and the type, so a caller can allocate and try again.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(type, REG_SZ);

    // Filled with 'q' so that the terminating zero has to come from the call; the comparison below
    // reads up to that zero.
    std::vector<wchar_t> exact(text.size() + 1, L'q');
    size = needed;
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(exact.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(exact.data()), text);

    // A buffer without a size is refused, as the call could not know how much fits. With neither
    // buffer nor size, the next call is a plain question for the type and succeeds.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(exact.data()), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, DefaultValueHasTheEmptyName) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\TOKEN", key), ERROR_SUCCESS);
    // A key that was just created has no default value until one is set. From here on null and the
    // empty string are used in turn to show that both name the same value.
    EXPECT_EQ(ReadValue(key, nullptr).error, ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetString(key, L"", L"tok"), ERROR_SUCCESS);
    EXPECT_EQ(AsWide(ReadValue(key, nullptr).data), std::wstring(L"tok") + L'\0');
    ASSERT_EQ(SetString(key, nullptr, L"tok2"), ERROR_SUCCESS);
    EXPECT_EQ(AsWide(ReadValue(key, L"").data), std::wstring(L"tok2") + L'\0');
    // Two writes, one with an empty name and one with null, leave a single entry.
    EXPECT_EQ(ValueNames(key), std::vector<std::wstring>{L""});
    ASSERT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(key, L"").error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L""), ERROR_FILE_NOT_FOUND);
}

// ---- names, views, enumeration ---------------------------------------------------------

TEST(RegistryTest, NamesCompareCaseInsensitivelyAndKeepTheirCase) {
    ScopedPlatformRoot root;
    Key key;
    // The name ends in a capital A-umlaut and is opened below with the small one, so the
    // comparison must fold letters outside ASCII as well.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\MixedCase\u00C4", key), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, L"ValueName", L"1"), ERROR_SUCCESS);

    Key same;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\orvena\\mixedcase\u00E4", same, KEY_ALL_ACCESS, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(AsWide(ReadValue(same, L"VALUENAME").data), std::wstring(L"1") + L'\0');
    // Writing under another spelling replaces the data but keeps the name as it was first given,
    // so the list still shows "ValueName".
    ASSERT_EQ(SetString(same, L"valuename", L"2"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), std::vector<std::wstring>{L"ValueName"});
    EXPECT_EQ(AsWide(ReadValue(key, L"ValueName").data), std::wstring(L"2") + L'\0');

    Key parent;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"software\\ORVENA", parent), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(parent), std::vector<std::wstring>{L"MixedCase\u00C4"});
}

TEST(RegistryTest, ThirtyTwoBitViewLivesBelowWow6432Node) {
    ScopedPlatformRoot root;
    Key key;
    // With the 32-bit flag the key lands at Software\\WOW6432Node\\Orvena\\Ruraz9\\GUID. The opens
    // below look for it from both views, and the one without a flag uses the 64-bit view of the
    // process.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", key, KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, L"", L"guid"), ERROR_SUCCESS);

    Key probe;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Orvena\\Ruraz9\\GUID", probe, KEY_READ | KEY_WOW64_64KEY),
              ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, KEY_READ | KEY_WOW64_64KEY),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, KEY_READ), ERROR_FILE_NOT_FOUND);
    // A path that names the node already is not redirected twice.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Orvena\\Ruraz9\\GUID", probe, KEY_READ | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    // Only HKLM\Software is redirected.
    Key user;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Orvena", user, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Orvena", probe, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
    // The two view flags exclude each other, so giving both is an error even for a key that
    // exists.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software", probe, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY),
              ERROR_INVALID_PARAMETER);

    // A relative open from HKLM\Software follows the view of the call.
    Key software;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software", software, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
    // The parent handle was opened in the 64-bit view, but the 32-bit flag of this call still
    // leads below WOW6432Node, so a handle does not pin the view for the opens made through it.
    EXPECT_EQ(Open(software, L"Orvena\\Ruraz9\\GUID", probe, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);

    // The process view applies to calls that name none.
    SetProcessRegistryView(RegistryView::Bits32);
    LONG inProcessView = Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, KEY_READ);
    LONG explicit64 = Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, KEY_READ | KEY_WOW64_64KEY);
    SetProcessRegistryView(RegistryView::Bits64);
    EXPECT_EQ(inProcessView, ERROR_SUCCESS);
    EXPECT_EQ(explicit64, ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, EnumerationOrderAndEnd) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Enum", key), ERROR_SUCCESS);
    for (const wchar_t* name : {L"beta", L"Alpha", L"gamma", L"Beta2"}) {
        Key sub;
        ASSERT_EQ(Create(key, name, sub), ERROR_SUCCESS);
    }
    // Sub-keys come sorted by folded name, whatever the order of creation. Sorting by the raw
    // bytes would put "Beta2" before "beta", because capital letters have the lower codes.
    EXPECT_EQ(SubKeys(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"Beta2", L"gamma"}));

    for (const wchar_t* name : {L"z", L"a", L"m"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"A", 2), ERROR_SUCCESS);  // keeps its place
    // Values keep the order in which they were created and are not sorted. Writing "A" changed the
    // existing "a" and added no entry.
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"z", L"a", L"m"}));
    ASSERT_EQ(RegDeleteValueW(key, L"Z"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"z", 3), ERROR_SUCCESS);  // comes back at the end
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"a", L"m", L"z"}));

    wchar_t name[8];
    DWORD size = 8;
    DWORD type = 0;
    DWORD value = 0, valueSize = sizeof value;
    // Index 0 is "a", whose data is the 2 written under the name "A". The name's size goes in as
    // buffer room, 8, and comes back as the length without the zero, 1.
    ASSERT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, &type, reinterpret_cast<BYTE*>(&value), &valueSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"a");
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 2u);
    // The last call left the name's length here, so the buffer size is set again before each use.
    size = 8;
    EXPECT_EQ(RegEnumValueW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    size = 8;
    EXPECT_EQ(RegEnumKeyExW(key, 4, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // "Alpha" needs six characters with its terminating zero.
    size = 5;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    size = 6;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    // The high half of a FILETIME grows by one about every seven minutes since 1601, so for a real
    // time it cannot be zero.
    EXPECT_NE(written.dwHighDateTime, 0u);
    // A value whose data does not fit reports the size it needs.
    valueSize = 2;
    size = 8;
    // Two bytes are offered for a REG_DWORD, so the call fails and reports four.
    EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &valueSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(valueSize, 4u);
}

TEST(RegistryTest, QueryInfoKeyCountsAndSizes) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Info", key), ERROR_SUCCESS);
    for (const wchar_t* name : {L"a", L"abcdef"}) {
        Key sub;
        ASSERT_EQ(Create(key, name, sub), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetString(key, L"Long name", L"0123456789"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"n", 1), ERROR_SUCCESS);
    // The class length starts at 7 so that the expected 0 shows that the call wrote it.
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0, classLength = 7;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, &classLength, &values,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKey, 6u);
    EXPECT_EQ(classLength, 0u);
    EXPECT_EQ(values, 2u);
    // Name lengths leave out the terminating zero: "Long name" counts 9. The largest data size is
    // in bytes and includes it, so the ten digits count as 11 characters and outweigh the four
    // bytes of the number.
    EXPECT_EQ(maxValueName, 9u);
    EXPECT_EQ(maxValue, 11 * sizeof(wchar_t));
}

// ---- keys: creation, deletion, access, handles -----------------------------------------

TEST(RegistryTest, CreateReportsWhetherTheKeyIsNew) {
    ScopedPlatformRoot root;
    Key key;
    DWORD disposition = 0;
    // One call creates A, B and C, and the disposition speaks for C alone. The trailing backslash
    // is accepted, while a leading one, tried below, is a bad path.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\A\\B\\C\\", key, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // B came into being on the way to C, so it counts as an existing key here.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\A\\B", key, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"\\Software\\A", key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\A\\Nope", key), ERROR_FILE_NOT_FOUND);
    // The failed open must leave no handle behind; the earlier one was closed when the Key gave
    // out its address.
    EXPECT_EQ(key.Get(), nullptr);
    // An empty sub-key opens the key itself.
    Key b, again;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\A\\B", b), ERROR_SUCCESS);
    ASSERT_EQ(Open(b, L"", again), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(again), std::vector<std::wstring>{L"C"});
}

TEST(RegistryTest, DeletionRules) {
    ScopedPlatformRoot root;
    Key leaf;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Parent\\Child", leaf), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(leaf, L"v", 1), ERROR_SUCCESS);

    // A key with sub-keys cannot be deleted, so a tree has to be taken down from its leaves.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Parent\\Missing"), ERROR_FILE_NOT_FOUND);
    // An empty sub-key means the handle's own key, here the hive, which cannot be deleted. Null is
    // no path at all and counts as a bad parameter.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"software\\PARENT\\child"), ERROR_SUCCESS);

    // The open handle now refers to a deleted key, even once one of the same name is back.
    EXPECT_EQ(SetDword(leaf, L"v", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(ReadValue(leaf, L"v").error, ERROR_KEY_DELETED);
    Key recreated;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Parent\\Child", recreated), ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(recreated, L"v").error, ERROR_FILE_NOT_FOUND);  // values went with the key
    EXPECT_EQ(ReadValue(leaf, L"v").error, ERROR_KEY_DELETED);
    recreated.Reset();

    // RegDeleteKeyExW deletes in the view it names.
    Key wow;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Wow", wow, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wow", KEY_WOW64_64KEY, 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wow", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);

    // An empty sub-key deletes the handle's own key.
    Key self;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Parent\\Child", self, KEY_ALL_ACCESS), ERROR_SUCCESS);
    // Child has to go first: only without sub-keys can Parent be deleted in the next step.
    EXPECT_EQ(RegDeleteKeyW(self, L""), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Parent"), ERROR_SUCCESS);
}

TEST(RegistryTest, HandlesAllowWhatTheirAccessAllows) {
    ScopedPlatformRoot root;
    Key writer;
    // KEY_WRITE does not include the right to query values, so this handle can store "v" but not
    // read it back. The access asked for at the open decides, not who created the key.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena", writer, KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(writer, L"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(writer, L"v").error, ERROR_ACCESS_DENIED);
    Key reader;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena", reader, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(reader, L"v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader, L"v"), ERROR_ACCESS_DENIED);
    Key query;
    // KEY_QUERY_VALUE alone lets a handle read values but not list sub-keys.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena", query, KEY_QUERY_VALUE), ERROR_SUCCESS);
    wchar_t name[16];
    DWORD size = 16;
    EXPECT_EQ(RegEnumKeyExW(query, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadValue(query, L"v").error, ERROR_SUCCESS);
}

TEST(RegistryTest, InvalidAndPredefinedHandles) {
    ScopedPlatformRoot root;
    Key key;
    EXPECT_EQ(Open(nullptr, L"Software", key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Open(reinterpret_cast<HKEY>(0x12345678), L"Software", key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Open(HKEY_PERFORMANCE_DATA, L"x", key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Open(HKEY_DYN_DATA, L"x", key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // Closing a predefined handle succeeds and changes nothing; the hive is used again right
    // below.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &raw), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
    // A closed handle must be recognised as such by a second close and by a query. No handle is
    // opened in between, so its number cannot have been given out again.
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(raw, L"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

    // Every hive is a tree of its own.
    for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
        Key sub;
        ASSERT_EQ(Create(hive, L"OnlyHere", sub), ERROR_SUCCESS);
    }
    // The name exists in four hives by now. If they shared a tree with this one, the open would
    // find it.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"OnlyHere", key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Open(HKEY_USERS, L"OnlyHere", key), ERROR_SUCCESS);
}

TEST(RegistryTest, EachPlatformRootIsAMachineOfItsOwn) {
    auto openFds = [] {
        int count = 0;
        // The listing opens a descriptor itself and counts it, but it does so in both counts, so
        // it cancels out in the comparison.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    {
        // Runs one whole round before the first count, so that anything opened once for the
        // process is already included in it.
        ScopedPlatformRoot first;
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\First", key), ERROR_SUCCESS);
    }
    const int before = openFds();
    // A descriptor leaked in each round would add 40, far over the allowed ten. The slack leaves
    // room for files of recent roots that are still open. Each round also checks that the key of
    // the earlier roots is not visible.
    for (int i = 0; i < 40; ++i) {
        ScopedPlatformRoot root;
        Key key;
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\First", key), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\First", key), ERROR_SUCCESS);
    }
    // Machines that are gone do not keep their registry files open.
    EXPECT_LT(openFds(), before + 10);
}

// ---- a fresh machine -------------------------------------------------------------------

TEST(RegistryTest, AFreshMachineHoldsTheStandardValuesInBothViews) {
    ScopedPlatformRoot root;
    // Must be written before the first registry call, because a registry file gets its starting
    // values when it is created.
    Orvena::Testing::WriteFile(root.Path() / "windows" / "system.ini",
                               "version = 10.0.19045\nproductName = Windows 10 Enterprise\ndisplayVersion = 22H2\n"
                               "computerName = PC-SEEDED\n");
    struct Case {
        // The view flag added to the access of the open; the expected value may depend on it.
        REGSAM view;
        // Points into the strings declared below, which have to live as long as the list of cases.
        const wchar_t* key;
        const wchar_t* name;
        std::wstring value;
    };
    const std::wstring nt = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::wstring windows = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    const std::wstring computer = L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
    std::vector<Case> cases;
    // Most values are the same in both views, but the program folders differ: the 32-bit view gets
    // the (x86) folder as ProgramFilesDir. The computer name lies below SYSTEM, which is not
    // redirected, so both rounds read the same key.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        const bool wow = view == KEY_WOW64_32KEY;
        cases.push_back({view, nt.c_str(), L"SystemRoot", L"C:\\Windows"});
        cases.push_back({view, nt.c_str(), L"ProductName", L"Windows 10 Enterprise"});
        cases.push_back({view, nt.c_str(), L"DisplayVersion", L"22H2"});
        cases.push_back({view, nt.c_str(), L"CurrentBuildNumber", L"19045"});
        // Windows 10 keeps "6.3" in this value for old programs; the real major version, 10, is in
        // CurrentMajorVersionNumber, checked at the end.
        cases.push_back({view, nt.c_str(), L"CurrentVersion", L"6.3"});
        cases.push_back({view, windows.c_str(), L"ProgramFilesDir", wow ? L"C:\\Program Files (x86)" : L"C:\\Program Files"});
        cases.push_back({view, windows.c_str(), L"CommonFilesDir",
                         wow ? L"C:\\Program Files (x86)\\Common Files" : L"C:\\Program Files\\Common Files"});
        cases.push_back({view, windows.c_str(), L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)"});
        cases.push_back({view, computer.c_str(), L"ComputerName", L"PC-SEEDED"});
    }
    for (const Case& c : cases) {
        Key key;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, c.key, key, KEY_READ | c.view), ERROR_SUCCESS) << c.key;
        const Read read = ReadValue(key, c.name);
        EXPECT_EQ(read.type, static_cast<DWORD>(REG_SZ)) << c.name;
        EXPECT_EQ(AsWide(read.data), c.value + L'\0') << c.name << (c.view == KEY_WOW64_32KEY ? " (32-bit view)" : "");
    }
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, nt.c_str(), key), ERROR_SUCCESS);
    const Read major = ReadValue(key, L"CurrentMajorVersionNumber");
    EXPECT_EQ(major.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(major.data, Bytes({10, 0, 0, 0}));

}

// ---- remote machines -------------------------------------------------------------------

TEST(RegistryTest, RemoteMachinesHaveTheirOwnRegistry) {
    ScopedPlatformRoot root;
    HKEY remote = nullptr;
    // Without a folder for it below "unc", a machine cannot be reached. Creating the folder on the
    // next line is all it takes to bring it up, and its name is in lower case while callers may
    // use capitals.
    EXPECT_EQ(RegConnectRegistryW(L"\\\\PC-REMOTE", HKEY_LOCAL_MACHINE, &remote), ERROR_BAD_NETPATH);
    std::filesystem::create_directories(root.Path() / "unc" / "pc-remote");
    // The first two names cannot be a single folder below "unc" and must fail as unreachable
    // machines, not as other paths.
    for (const wchar_t* bad : {L"\\\\..", L"\\\\a/b", L"\\\\."}) {
        HKEY ignored = nullptr;
        LONG rc = RegConnectRegistryW(bad, HKEY_LOCAL_MACHINE, &ignored);
        if (std::wstring(bad) == L"\\\\.") {
            EXPECT_EQ(rc, ERROR_SUCCESS);  // "." is this machine
            RegCloseKey(ignored);
        } else {
            EXPECT_EQ(rc, ERROR_BAD_NETPATH) << "for a machine named " << std::string(bad, bad + std::wcslen(bad));
        }
    }
    // The hive is what is wrong here: the same machine, also without the backslashes, is accepted
    // below for HKEY_LOCAL_MACHINE. The current user's hive cannot be reached on a remote machine.
    EXPECT_EQ(RegConnectRegistryW(L"PC-REMOTE", HKEY_CURRENT_USER, &remote), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegConnectRegistryW(L"\\\\PC-REMOTE", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    {
        Key key;
        ASSERT_EQ(Create(remote, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", key), ERROR_SUCCESS);
        ASSERT_EQ(SetString(key, L"SystemRoot", L"D:\\Remote"), ERROR_SUCCESS);
    }
    ASSERT_EQ(RegCloseKey(remote), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "unc" / "pc-remote" / "registry" / "registry.sqlite3"));

    Key local;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", local), ERROR_SUCCESS);
    // The remote write of D:\\Remote must not show here; this registry still has its starting
    // value.
    EXPECT_EQ(AsWide(ReadValue(local, L"SystemRoot").data), std::wstring(L"C:\\Windows") + L'\0');
    // Another spelling of the name, in lower case and without backslashes, has to reach the same
    // file. The value written over the first connection proves it.
    ASSERT_EQ(RegConnectRegistryW(L"pc-remote", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(Open(remote, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", key), ERROR_SUCCESS);
    EXPECT_EQ(AsWide(ReadValue(key, L"SystemRoot").data), std::wstring(L"D:\\Remote") + L'\0');
    ASSERT_EQ(Open(remote, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", key), ERROR_SUCCESS);
    EXPECT_EQ(AsWide(ReadValue(key, L"ComputerName").data), std::wstring(L"PC-REMOTE") + L'\0');
    RegCloseKey(remote);

    // Names of this machine reach the local registry.
    for (const wchar_t* self : {static_cast<const wchar_t*>(nullptr), L"", L"localhost", L"\\\\127.0.0.1"}) {
        HKEY mine = nullptr;
        // HKEY_CURRENT_USER is allowed here because these names mean this machine, unlike for the
        // remote one above.
        ASSERT_EQ(RegConnectRegistryW(self, HKEY_CURRENT_USER, &mine), ERROR_SUCCESS);
        Key created;
        ASSERT_EQ(Create(mine, L"Software\\Mine", created), ERROR_SUCCESS);
        RegCloseKey(mine);
    }
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Mine", local), ERROR_SUCCESS);
}

// ---- injected faults -------------------------------------------------------------------

TEST(RegistryTest, InjectedFaultsFailMatchingCallsAsOftenAsAsked) {
    ScopedPlatformRoot root;
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", key, KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    // The path to match is the key's full path after redirection, so it contains WOW6432Node
    // although the opens below do not. Case and a trailing backslash make no difference. The fault
    // is good for two failures.
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::OpenKey,
                                                  L"hkey_local_machine\\SOFTWARE\\WOW6432Node\\Orvena\\Ruraz9\\GUID\\",
                                                  RPC_S_CALL_FAILED, 2}));
    Key probe;
    const REGSAM view32 = KEY_READ | KEY_WOW64_32KEY;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, view32), RPC_S_CALL_FAILED);
    // An open of another key succeeds and does not use up the fault, so the next open of GUID
    // still fails for the second time.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena", probe, view32), ERROR_SUCCESS);  // other key
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, view32), RPC_S_CALL_FAILED);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Orvena\\Ruraz9\\GUID", probe, view32), ERROR_SUCCESS);

    // A fault on one call leaves the others alone.
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::SetValue, L"", ERROR_ACCESS_DENIED, -1}));
    EXPECT_EQ(SetDword(key, L"v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(key, L"v", 1), ERROR_ACCESS_DENIED);
    // The refused writes must have stored nothing.
    EXPECT_EQ(ReadValue(key, L"v").error, ERROR_FILE_NOT_FOUND);
    ClearRegistryFaults();
    EXPECT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);

    // Any call on a remote machine's key, and the connection itself.
    std::filesystem::create_directories(root.Path() / "unc" / "srv");
    // The path of a remote key starts with the machine, then the hive. The connection itself is
    // matched by machine and hive alone.
    ASSERT_TRUE(InjectRegistryFault(
        RegistryFault{RegistryCall::ConnectRegistry, L"\\\\SRV\\HKEY_LOCAL_MACHINE", RPC_S_SERVER_UNAVAILABLE, 1}));
    HKEY remote = nullptr;
    EXPECT_EQ(RegConnectRegistryW(L"\\\\srv", HKEY_LOCAL_MACHINE, &remote), RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(RegConnectRegistryW(L"\\\\srv", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::Any, L"\\\\srv\\HKEY_LOCAL_MACHINE\\Software",
                                                  RPC_S_CALL_FAILED, 1}));
    EXPECT_EQ(Open(remote, L"Software", probe), RPC_S_CALL_FAILED);
    // The local key of the same name does not match, and the fault was already used up by the
    // remote open.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software", probe), ERROR_SUCCESS);
    EXPECT_EQ(Open(remote, L"Software", probe), ERROR_SUCCESS);
    probe.Reset();
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::CloseKey, L"\\\\srv\\HKEY_LOCAL_MACHINE",
                                                  RPC_S_CALL_FAILED, 1}));
    // A close that fails this way leaves the handle open, so the second attempt succeeds and
    // really closes it.
    EXPECT_EQ(RegCloseKey(remote), RPC_S_CALL_FAILED);
    EXPECT_EQ(RegCloseKey(remote), ERROR_SUCCESS);
}

// ---- threads and processes -------------------------------------------------------------

TEST(RegistryTest, ThreadsWriteOneKeyTogether) {
    ScopedPlatformRoot root;
    constexpr int kThreads = 6, kValues = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value because the loop goes on changing it. Each thread opens
        // its own handle, and all of them race to create the key, which must work for the losers
        // too. A failed ASSERT ends just this thread's function.
        threads.emplace_back([t] {
            Key key;
            ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Shared", key), ERROR_SUCCESS);
            for (int i = 0; i < kValues; ++i) {
                std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                ASSERT_EQ(SetDword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
            }
        });
    }
    // All writers have to be finished before the count is taken.
    for (auto& thread : threads) thread.join();
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The names are all different, so six threads with 40 values each must leave 240; a lost write
    // would lower the count.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
}

// Carries the prefix for a child's value names, which keeps the two children from overwriting each
// other.
constexpr const char* kChildTagVariable = "ORV_REGISTRY_TEST_CHILD";
constexpr int kChildValues = 60;

// Run only as a child of the test below: writes its values into the shared key and reads
// the one the parent wrote before starting it.
TEST(RegistryChild, DISABLED_WritesSharedKey) {
    const char* tag = std::getenv(kChildTagVariable);
    ASSERT_NE(tag, nullptr);
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Shared", key), ERROR_SUCCESS);
    Read fromParent = ReadValue(key, L"FromParent");
    ASSERT_EQ(fromParent.error, ERROR_SUCCESS);
    EXPECT_EQ(AsWide(fromParent.data), std::wstring(L"hello") + L'\0');
    // The parent injected one failure of this open for each child.
    Key faulty;
    // The fault was set in another process, so faults and their remaining counts must be shared
    // between processes and not held in memory. Each child uses up exactly one.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared\\Faulty", faulty), ERROR_ACCESS_DENIED);
    const std::wstring prefix(tag, tag + std::strlen(tag));
    for (int i = 0; i < kChildValues; ++i) {
        std::wstring name = prefix + L"_" + std::to_wstring(i);
        // The value's text is its own name, so the parent can tell whether data ended up under the
        // wrong name.
        ASSERT_EQ(SetString(key, name.c_str(), name), ERROR_SUCCESS);
    }
}

TEST(RegistryTest, TwoProcessesWriteAndReadTheSameKey) {
    ScopedPlatformRoot root;
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Shared", key), ERROR_SUCCESS);
        ASSERT_EQ(SetString(key, L"FromParent", L"hello"), ERROR_SUCCESS);
        Key faulty;
        ASSERT_EQ(Create(key, L"Faulty", faulty), ERROR_SUCCESS);
    }
    // Two failures, one for each child. The parent does not open this key itself until both are
    // done, or it would take one of them.
    ASSERT_TRUE(InjectRegistryFault(RegistryFault{RegistryCall::OpenKey, L"HKEY_LOCAL_MACHINE\\Software\\Shared\\Faulty",
                                                  ERROR_ACCESS_DENIED, 2}));
    // The link names the program of whichever process reads it, so it is resolved here to be sure
    // that the children run this test program.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::vector<std::string> args{"--gtest_filter=RegistryChild.DISABLED_WritesSharedKey",
                                        "--gtest_also_run_disabled_tests"};
    // Filled in by the two threads. They may be read only after the inner block, where the jthread
    // destructors wait for both children to end.
    Orvena::Testing::ProcessResult first, second;
    {
        std::jthread a([&] { first = Orvena::Testing::RunProcess(self, args, {{kChildTagVariable, "one"}}); });
        std::jthread b([&] { second = Orvena::Testing::RunProcess(self, args, {{kChildTagVariable, "two"}}); });
    }
    EXPECT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(second.exitStatus, 0) << second.output;

    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared", key), ERROR_SUCCESS);
    std::vector<std::wstring> names = ValueNames(key);
    // The parent's one value and 60 from each child make 121. "Faulty" is a sub-key and does not
    // count.
    EXPECT_EQ(names.size(), 1u + 2u * kChildValues);
    Key faulty;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Shared\\Faulty", faulty), ERROR_SUCCESS);  // used up
    for (const char* tag : {"one", "two"}) {
        // A sample of every seventh value, 0 to 56, is enough here because the count above already
        // shows that none is missing.
        for (int i = 0; i < kChildValues; i += 7) {
            std::wstring name = std::wstring(tag, tag + std::strlen(tag)) + L"_" + std::to_wstring(i);
            EXPECT_EQ(AsWide(ReadValue(key, name.c_str()).data), name + L'\0');
        }
    }
}

}  // namespace
