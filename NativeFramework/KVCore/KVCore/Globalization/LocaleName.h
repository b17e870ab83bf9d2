#pragma once
// Locale names of Windows locale identifiers.
#include <string>

#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVCore::Globalization {

// The locale's name ("en-US"; neutral names allowed). An identifier without a name gives the
// empty text and a Warning on "KVN.Core"; nothing is thrown.
std::wstring GetLocaleName(KVWin32::LCID locale);

}  // namespace KVCore::Globalization
