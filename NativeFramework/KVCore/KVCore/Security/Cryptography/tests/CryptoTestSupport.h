/*
 * Failures in these helpers surface as exceptions, which the test framework reports as a failed
 * test: Openssl throws on a nonzero exit status, and Catch throws when the action completes
 * normally. Pattern depends only on its size and seed, so a test can give the tool and the code
 * under test the same input on every run.
 */
#pragma once
// Helpers of the cryptography tests: the openssl command-line tool as the reference, hex text
// and exception capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace CryptoTesting {

// Tries the PATH entries from left to right and takes the first that contains the tool. The fixed
// path is returned unchecked, so a missing tool shows up only when it is run.
inline std::filesystem::path OpensslPath() {
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        const std::size_t end = paths.find(':', start);
        const std::filesystem::path candidate =
            std::filesystem::path(paths.substr(start, end == std::string::npos ? std::string::npos : end - start)) /
            "openssl";
        if (std::filesystem::exists(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "/usr/bin/openssl";
}

// Runs the openssl tool; a failure fails the test with the tool's output.
inline std::string Openssl(const std::vector<std::string>& arguments) {
    const auto result = Orvena::Testing::RunProcess(OpensslPath(), arguments, {}, 120);
    if (result.exitStatus != 0) {
        std::string command = "openssl";
        for (const auto& argument : arguments) command += " " + argument;
        throw std::runtime_error(command + " failed: " + result.output);
    }
    return result.output;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

// Takes two digits at a time and drops an odd last one: "abc" gives the single byte 0xab.
inline std::vector<std::uint8_t> FromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    const std::string text = Orvena::Testing::ReadFile(path);
    // The iterators select the range constructor, and converting char to uint8_t keeps bytes from
    // 0x80 up intact.
    return {text.begin(), text.end()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    Orvena::Testing::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Deterministic bytes of any length.
inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    unsigned state = seed;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere unsigned
        // has 32 bits. The byte comes from bits 16 to 23 because the low bits of such a generator
        // repeat quickly. Seed 7 gives the state 3429651764 and the first byte 0x6c.
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// Returns a copy, so the caller can inspect it after the handler ends. A derived exception also
// matches but is cut down to Exception; an unrelated one passes through to the test.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

}  // namespace CryptoTesting
