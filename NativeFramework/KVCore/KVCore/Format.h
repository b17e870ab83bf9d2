#pragma once
// The printf formatter of the orchestrator, with the Windows meaning of wide format directives:
// "%s" wide text, "%S" narrow text (UTF-8), "%c" a wide character, "%C" a narrow one, "h" 16-bit,
// "l" 32-bit, "ll"/"I64" 64-bit, "I" and "z" pointer-sized integers, "%p" a pointer in
// upper-case hexadecimal. A null text prints as "(null)".
//
// Arguments travel with their types, so a value never shifts the ones after it: an integer is
// read at the width its directive names (as the directive's C type would hold it), and a
// directive that does not fit its argument (text for "%d", a number for "%s", too few
// arguments, "%n", an unknown directive) makes the whole format fail.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace KVCore {

class CFormatArg {
public:
    enum class Kind : std::uint8_t { Signed, Unsigned, Double, WideText, NarrowText, Utf16Text, Pointer };

    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    CFormatArg(T value) : m_kind(Kind::Signed), m_signed(value) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T>)
    CFormatArg(T value) : m_kind(Kind::Unsigned), m_unsigned(value) {}
    template <class T>
        requires std::is_enum_v<T>
    CFormatArg(T value) : CFormatArg(static_cast<std::underlying_type_t<T>>(value)) {}
    CFormatArg(float value) : m_kind(Kind::Double), m_double(value) {}
    CFormatArg(double value) : m_kind(Kind::Double), m_double(value) {}
    CFormatArg(long double value) : m_kind(Kind::Double), m_double(static_cast<double>(value)) {}

    // Texts stop at their first null character, as a terminated text does.
    CFormatArg(std::nullptr_t) : m_kind(Kind::WideText) {}
    CFormatArg(const wchar_t* text) : m_kind(Kind::WideText), m_pointer(text) {}
    CFormatArg(const std::wstring& text) : m_kind(Kind::WideText), m_pointer(text.data()), m_size(text.size()) {}
    CFormatArg(std::wstring_view text) : m_kind(Kind::WideText), m_pointer(text.data()), m_size(text.size()) {}
    CFormatArg(const char* text) : m_kind(Kind::NarrowText), m_pointer(text) {}
    CFormatArg(const std::string& text) : m_kind(Kind::NarrowText), m_pointer(text.data()), m_size(text.size()) {}
    CFormatArg(std::string_view text) : m_kind(Kind::NarrowText), m_pointer(text.data()), m_size(text.size()) {}
    CFormatArg(const char16_t* text) : m_kind(Kind::Utf16Text), m_pointer(text) {}
    CFormatArg(const std::u16string& text) : m_kind(Kind::Utf16Text), m_pointer(text.data()), m_size(text.size()) {}
    CFormatArg(std::u16string_view text) : m_kind(Kind::Utf16Text), m_pointer(text.data()), m_size(text.size()) {}

    template <class T>
        requires(!std::is_same_v<std::remove_cv_t<T>, wchar_t> && !std::is_same_v<std::remove_cv_t<T>, char> &&
                 !std::is_same_v<std::remove_cv_t<T>, char16_t>)
    CFormatArg(T* pointer) : m_kind(Kind::Pointer), m_pointer(pointer) {}

    Kind GetKind() const { return m_kind; }
    std::int64_t GetSigned() const { return m_signed; }
    std::uint64_t GetUnsigned() const { return m_unsigned; }
    double GetDouble() const { return m_double; }
    // Texts and pointers: the address, and for texts the length (kTerminated for a
    // terminated text).
    const void* GetPointer() const { return m_pointer; }
    std::size_t GetSize() const { return m_size; }
    static constexpr std::size_t kTerminated = static_cast<std::size_t>(-1);

private:
    Kind m_kind;
    union {
        std::int64_t m_signed = 0;
        std::uint64_t m_unsigned;
        double m_double;
    };
    const void* m_pointer = nullptr;
    std::size_t m_size = kTerminated;
};

namespace Text {

// Appends the formatted text to `out`. Returns false, with `out` as it was, when the format
// does not fit its arguments.
bool FormatTo(std::wstring& out, std::wstring_view format, std::span<const CFormatArg> args);

// The whole text of `format` with `args`, or nothing when the format does not fit them.
bool Format(std::wstring& out, std::wstring_view format, std::span<const CFormatArg> args);

}  // namespace Text
}  // namespace KVCore
