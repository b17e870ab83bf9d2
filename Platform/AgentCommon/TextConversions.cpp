/*
 * Converts between raw bytes and Base64, and between wide text and UTF-8, and offers a digit check
 * and the build's version text. Both Base64 directions rest on one alphabet: encoding indexes it
 * directly, decoding uses a reverse table built from it at compile time, so the two cannot drift
 * apart. The functions keep no state between calls.
 */
#include "Platform/AgentCommon/TextConversions.h"

#include <array>
#include <cctype>

#include "Platform/Windows/System/WideText.h"

#ifndef ORV_AGENT_VERSION
#define ORV_AGENT_VERSION "0.0.0.0"
#endif

namespace Orvena::Common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit value, or to -1 outside the alphabet. '=' is not in the
// alphabet, so it maps to -1 too and ends decoding.
constexpr std::array<int, 256> DecodeTable() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left, placed at the top of the 24-bit group with zeros below. "Ma"
        // gives 0x4D6100, so indexes 19, 22 and 4, then padding: "TWE=".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    static constexpr auto table = DecodeTable();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isspace(c)) continue;
        int value = table[c];
        if (value < 0) break;  // '=' or anything else ends the data
        // Older bits may shift out of the top harmlessly, since only the lowest `bits` bits are
        // still unread. Fewer than 8 left at the end are dropped: "TWE=" brings 18 bits, giving
        // two bytes.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string WstringToUtf8_Deprecated(const std::wstring& text) {
    return Platform::ToUtf8(text, Platform::InvalidText::Replace);
}

std::wstring StringToWstring_Deprecated(const std::string& text) {
    return Platform::FromUtf8(text, Platform::InvalidText::Replace);
}

bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string GetAgentVersion() { return ORV_AGENT_VERSION; }

}  // namespace Orvena::Common
