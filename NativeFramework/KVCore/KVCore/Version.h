#pragma once
// A version of two to four numbers: major.minor[.build[.revision]]; build and revision are -1
// when absent.
#include <compare>
#include <cstdint>
#include <string>

namespace KVCore {

class CVersion {
public:
    // 0.0, build and revision absent.
    CVersion() = default;
    // Throws CArgumentNullException ("version") for null and CArgumentException ("version") for
    // text that TryParse refuses.
    explicit CVersion(const wchar_t* text);
    explicit CVersion(const std::wstring& text) : CVersion(text.c_str()) {}
    // A negative number throws CArgumentOutOfRangeException naming "major", "minor", "build" or
    // "revision".
    CVersion(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision);

    // Two to four decimal numbers separated by points, none negative, nothing after them. An
    // empty part counts as 0 ("1." is 1.0, "1..2" is 1.0.2); a number beyond 32 bits fails.
    static bool TryParse(const wchar_t* text, CVersion& version);

    // "%d.%d", "%d.%d.%d" or "%d.%d.%d.%d" by the numbers present.
    std::wstring ToString() const;

    std::int32_t GetMajor() const { return m_major; }
    std::int32_t GetMinor() const { return m_minor; }
    std::int32_t GetBuild() const { return m_build; }
    std::int32_t GetRevision() const { return m_revision; }

    // All four numbers compare in order; an absent number (-1) is below 0.
    bool operator==(const CVersion&) const = default;
    auto operator<=>(const CVersion&) const = default;

private:
    static void ValidateInternal(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision);

    std::int32_t m_major = 0;
    std::int32_t m_minor = 0;
    std::int32_t m_build = -1;
    std::int32_t m_revision = -1;
};

}  // namespace KVCore
