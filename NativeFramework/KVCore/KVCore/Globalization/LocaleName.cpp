/*
 * Turns a locale identifier into its name through the Win32-style lookup, and turns a failed
 * lookup into a warning and an empty string.
 */
#include "NativeFramework/KVCore/KVCore/Globalization/LocaleName.h"

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVWin32/LocaleNames.h"
#include "Platform/Windows/System/LastError.h"

namespace KVCore::Globalization {

std::wstring GetLocaleName(KVWin32::LCID locale) {
    wchar_t name[KVWin32::LOCALE_NAME_MAX_LENGTH] = {};
    const int length =
        KVWin32::LCIDToLocaleName(locale, name, KVWin32::LOCALE_NAME_MAX_LENGTH, KVWin32::LOCALE_ALLOW_NEUTRAL_NAMES);
    if (length == 0) {
        // The error code is read before tracing, since later calls could replace it.
        const std::uint32_t error = Platform::GetLastError();
        KV_TRACE_NOTHROW(Diagnostics::TraceSources::Core(), Diagnostics::TraceEventKind::Warning,
                         L"Cannot translate locale '%lu' to name: %lu.", locale, error);
        return std::wstring();
    }
    // The length counts the terminating null: "en-US" comes back as 6, so 5 characters are kept.
    return std::wstring(name, static_cast<std::size_t>(length - 1));
}

}  // namespace KVCore::Globalization
