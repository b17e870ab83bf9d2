#pragma once
// Conversions between the encodings the orchestrator meets: wide text (one wchar_t per code
// point on this platform), UTF-8 bytes and UTF-16 code units (files, records, hashes and
// sockets that count UTF-16). Malformed input never fails: each bad sequence becomes U+FFFD,
// as the Windows conversions without the strict flag do.
#include <string>
#include <string_view>

namespace KVCore::Text {

inline constexpr wchar_t kReplacementCharacter = 0xFFFD;

void AppendUtf8AsWide(std::wstring& out, std::string_view utf8);
void AppendWideAsUtf8(std::string& out, std::wstring_view wide);
void AppendUtf16AsWide(std::wstring& out, std::u16string_view utf16);
void AppendWideAsUtf16(std::u16string& out, std::wstring_view wide);

// The number of UTF-16 code units that `wide` takes.
std::size_t Utf16Length(std::wstring_view wide);

}  // namespace KVCore::Text
