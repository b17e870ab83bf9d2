#pragma once
// What every fake of an outside library or program shares: it is configured by
// "<platform root>/outside/<its file name>.json" and writes one JSON line per call to
// "<platform root>/outside/<its file name>.calls.jsonl", each line whole before the call
// answers (or dies, when told to), so a test reads exactly what happened even after a kill.
//
// Fakes are loaded into processes of the system under test, so this stands on its own: no
// platform library, only the same root rule ($PLATFORM_ROOT, else $HOME/.orvena/platform,
// else /var/tmp/orvena-platform).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Orvena::Outside {

// <platform root>/outside
std::filesystem::path OutsideFolder();

class COutsideFake {
public:
    explicit COutsideFake(std::string fileName);

    const std::string& GetFileName() const { return m_fileName; }
    // The configuration as it is now (read on every call, so a test may change it between
    // calls); an empty object when the file is missing or unreadable.
    nlohmann::json Configuration() const;
    // Appends one line; a line is written with one append so lines of several processes never mix.
    void LogCall(const nlohmann::json& call) const;
    // 1, 2, 3 ... over the lifetime of this object.
    std::uint64_t NextCallNumber() { return ++m_calls; }
    // Ends this process at once with SIGKILL when the configuration's `key` names this call.
    void KillIfConfigured(const nlohmann::json& configuration, const char* key, std::uint64_t call) const;

    // The file name of the shared library (or program) that holds `addressInside`.
    static std::string FileNameOf(const void* addressInside);

private:
    std::string m_fileName;
    std::uint64_t m_calls = 0;
};

// For tests: the configuration file and the logged calls of the fake named `fileName` below
// the platform root `root`.
void WriteFakeConfiguration(const std::filesystem::path& root, const std::string& fileName,
                            const nlohmann::json& configuration);
std::vector<nlohmann::json> ReadFakeCalls(const std::filesystem::path& root, const std::string& fileName);

// A NUL-terminated UTF-16 text (as libraries are handed one) in UTF-8; null gives "".
std::string Utf8FromUtf16(const char16_t* text);

// Lower-case hexadecimal of bytes, as the call logs show records.
std::string ToHex(const void* data, std::size_t size);

}  // namespace Orvena::Outside
