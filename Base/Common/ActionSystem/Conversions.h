#pragma once
// Text-to-number conversions of action parameters. Each takes the whole text (white space
// around the number is ignored, inside it is not) and returns the number or one error kind.
// The parameter store keeps parameters as text and rebuilds them through these, so what they
// accept is part of the stored format.
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>

namespace Orvena::Common {

namespace Conversions {

enum class IntegerConversionErrors : std::int32_t {
    None = 0,
    ExtraCharacters = 1,
    InvalidFormat = 2,
    OutOfRange = 3,
};

// Numbered differently from the integer kinds.
enum class FloatParseError : std::int32_t {
    None = 0,
    InvalidFormat = 1,
    OutOfRange = 2,
    ExtraCharacters = 3,
    InfiniteOrNaN = 4,
};

inline std::string ToString(IntegerConversionErrors error) {
    switch (error) {
    case IntegerConversionErrors::None: return "None";
    case IntegerConversionErrors::ExtraCharacters: return "ExtraCharacters";
    case IntegerConversionErrors::InvalidFormat: return "InvalidFormat";
    case IntegerConversionErrors::OutOfRange: return "OutOfRange";
    }
    return "UnknownError";
}

inline std::string ToString(FloatParseError error) {
    switch (error) {
    case FloatParseError::None: return "None";
    case FloatParseError::InvalidFormat: return "InvalidFormat";
    case FloatParseError::OutOfRange: return "OutOfRange";
    case FloatParseError::ExtraCharacters: return "ExtraCharacters";
    case FloatParseError::InfiniteOrNaN: return "InfiniteOrNaN";
    }
    return "UnknownError";
}

// The text without the leading and trailing characters that the global locale calls space.
inline std::string TrimSpaces(const std::string& text) {
    const std::locale locale;
    std::string::size_type first = 0;
    std::string::size_type last = text.size();
    while (first < last && std::isspace(text[first], locale)) ++first;
    while (last > first && std::isspace(text[last - 1], locale)) --last;
    return text.substr(first, last - first);
}

// Signed decimal to 64 bits: an optional sign and decimal digits, nothing else.
inline std::expected<std::int64_t, IntegerConversionErrors> ParseSigned64(const std::string& text) {
    const std::string trimmed = TrimSpaces(text);
    std::size_t consumed = 0;
    long long value = 0;
    try {
        value = std::stoll(trimmed, &consumed, 10);
    } catch (const std::out_of_range&) {
        return std::unexpected(IntegerConversionErrors::OutOfRange);
    } catch (...) {
        return std::unexpected(IntegerConversionErrors::InvalidFormat);
    }
    if (consumed != trimmed.size()) return std::unexpected(IntegerConversionErrors::ExtraCharacters);
    return static_cast<std::int64_t>(value);
}

// Unsigned decimal to 64 bits. A minus sign is refused outright: the standard conversion would
// otherwise wrap "-5" around to a huge positive value. Every failure of the conversion, even a
// number beyond 64 bits, reads as a format error.
inline std::expected<std::uint64_t, IntegerConversionErrors> ParseUnsigned64(const std::string& text) {
    const std::string trimmed = TrimSpaces(text);
    if (!trimmed.empty() && trimmed.front() == '-') return std::unexpected(IntegerConversionErrors::InvalidFormat);
    std::size_t consumed = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(trimmed, &consumed, 10);
    } catch (...) {
        return std::unexpected(IntegerConversionErrors::InvalidFormat);
    }
    if (consumed != trimmed.size()) return std::unexpected(IntegerConversionErrors::ExtraCharacters);
    return static_cast<std::uint64_t>(value);
}

// Floating point at double width: a magnitude beyond double (or below its smallest normal
// value) is a format error; a text naming infinity or NaN is refused as such.
inline std::expected<double, FloatParseError> ParseDouble(const std::string& text, double largest) {
    const std::string trimmed = TrimSpaces(text);
    std::size_t consumed = 0;
    double value = 0;
    try {
        value = std::stod(trimmed, &consumed);
    } catch (...) {
        return std::unexpected(FloatParseError::InvalidFormat);
    }
    if (consumed != trimmed.size()) return std::unexpected(FloatParseError::ExtraCharacters);
    if (std::isinf(value) || std::isnan(value)) return std::unexpected(FloatParseError::InfiniteOrNaN);
    if (std::fabs(value) > largest) return std::unexpected(FloatParseError::OutOfRange);
    return value;
}

}  // namespace Conversions

inline std::expected<std::int32_t, Conversions::IntegerConversionErrors> StringToInt32(const std::string& text) {
    const auto value = Conversions::ParseSigned64(text);
    if (!value) return std::unexpected(value.error());
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(Conversions::IntegerConversionErrors::OutOfRange);
    }
    return static_cast<std::int32_t>(*value);
}

inline std::expected<std::int64_t, Conversions::IntegerConversionErrors> StringToInt64(const std::string& text) {
    return Conversions::ParseSigned64(text);
}

inline std::expected<std::uint32_t, Conversions::IntegerConversionErrors> StringToUInt32(const std::string& text) {
    const auto value = Conversions::ParseUnsigned64(text);
    if (!value) return std::unexpected(value.error());
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Conversions::IntegerConversionErrors::OutOfRange);
    }
    return static_cast<std::uint32_t>(*value);
}

inline std::expected<std::uint64_t, Conversions::IntegerConversionErrors> StringToUInt64(const std::string& text) {
    return Conversions::ParseUnsigned64(text);
}

inline std::expected<float, Conversions::FloatParseError> StringToFloat(const std::string& text) {
    const auto value = Conversions::ParseDouble(text, static_cast<double>(std::numeric_limits<float>::max()));
    if (!value) return std::unexpected(value.error());
    return static_cast<float>(*value);
}

inline std::expected<double, Conversions::FloatParseError> StringToDouble(const std::string& text) {
    return Conversions::ParseDouble(text, std::numeric_limits<double>::max());
}

}  // namespace Orvena::Common
