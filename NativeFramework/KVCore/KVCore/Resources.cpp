/*
 * Looks up message texts by number in a table fixed at compile time. The ids run from 60001 to
 * 60040 without a gap and in order, so an id is turned into an index by subtraction and no search
 * is needed. A new text therefore goes at the end with the next id, and the array's count grows
 * with it. The texts come back as raw formats; filling in the arguments is left to the caller, who
 * must match their number and types.
 */
#include "NativeFramework/KVCore/KVCore/Resources.h"

#include <array>
#include <utility>

namespace KVCore {
namespace {

// Texts are the program's own: other components and log readers match on them.
constexpr std::array<std::pair<std::uint32_t, const wchar_t*>, 40> kStrings{{
    {60001, L"%S at %s:%d: %s%s"},
    {60002, L"'%s': the method '%s' is not implemented"},
    {60003, L"'%s': parameter name: '%s'"},
    {60004, L"Argument cannot be null"},
    {60005, L"%s: argument is out of range, actual value was %s"},
    {60006, L"The handle is invalid"},
    {60007, L"Cannot be empty"},
    {60008, L"IAsyncResult object did not come from the corresponding async method on this type"},
    {60009, L"%s: %s"},
    {60010, L"Error %lu: %s"},
    {60011, L"Unknown error: %lu"},
    {60012, L"%s failed with code %lu: %s"},
    {60013, L"Asynchronous operation is in progress"},
    {60014, L"Async result can only be set once"},
    {60015, L"Wait handle cannot be used for async operation completion notification when callback is specified"},
    {60016, L"Source switch '%s' cannot be found in switches collection"},
    {60017, L"Trace listener '%s' cannot be found in shared listeners collection"},
    {60018, L"The certificate does not have an associated private key"},
    {60019, L"Invalid subject name"},
    {60020, L"Certificate does not have a subject key identifier extension"},
    {60021, L"Cannot decode from null data"},
    {60022, L"Invalid base 64 string"},
    {60023, L"A read or write opearation was attempted on a mailslot opened for the opposite mode"},
    {60024, L"A message to a remote mail slot cannot be larger than 424 bytes"},
    {60025, L"Could not create a file stream on '%s'"},
    {60026, L"Invalid integer number string '%s'"},
    {60027, L"Invalid floating-point number string '%s'"},
    {60028, L"Prefix must be between 1 and 3 characters long"},
    {60029, L"Privilege must be specified"},
    {60030, L"Privileges cannot be enabled multiple times"},
    {60031, L"A UNC path must name a server and a share"},
    {60032, L"Could not create the part '%s' of directory '%s'"},
    {60033, L"Invalid base 16 string"},
    {60034, L"The datetime must be UTC or unspecified"},
    {60035, L"Could not delete '%s'"},
    {60036, L"Could not copy '%s' to '%s'"},
    {60037, L"Could not move '%s' to '%s'"},
    {60038, L"Could not read the attributes of '%s'"},
    {60039, L"Could not use the file '%s'"},
    {60040, L"Could not list '%s'"},
}};

}  // namespace

// For 60004 the index is 60004 - 60001 = 3, the fourth entry, "Argument cannot be null".
std::wstring CResources::GetString(std::uint32_t id) {
    // Below the first id the unsigned subtraction would wrap to a huge index, and above the last
    // it would run past the table. If the array's count were raised without adding an entry, the
    // last pair would hold id 0 and this test would turn away all ids.
    if (id < kStrings.front().first || id > kStrings.back().first) return {};
    return kStrings[id - kStrings.front().first].second;
}

}  // namespace KVCore
