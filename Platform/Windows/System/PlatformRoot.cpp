/*
 * Finds the folder that stands for the machine and translates Windows paths into paths below it.
 * MapPath works on the text alone: it picks a drive, a share, a POSIX path or a relative path, and
 * Elements and Below handle the parts after the prefix. FindCaseInsensitive is the separate step
 * that looks at the disk, for callers that need the spelling actually stored there. Root reads the
 * environment on each call and shares only the last seeded root, under a mutex.
 */
#include "PlatformRoot.h"

#include "Platform/Windows/System/Machine.h"
#include "Platform/Windows/System/WideText.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace Platform {
namespace {

// Windows compares file names with the Unicode upper-case mapping, not only in ASCII.
bool EqualsNoCase(std::string_view a, std::string_view b) { return FileNamesEqual(a, b); }

// Splits at both separators and drops empty elements.
std::vector<std::string> Elements(std::string_view rest) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : rest) {
        if (c == '\\' || c == '/') {
            if (!current.empty()) parts.push_back(std::move(current));
            // The string was just moved from, so clear gives it a known empty state before more
            // characters are added.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Appends elements below `base`, resolving ".." without ever leaving `base`.
std::filesystem::path Below(std::filesystem::path base, const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped: "a", "..", "..", "x" leaves just "x"
            // below the base.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    for (const auto& part : kept) base /= part;
    return base;
}

}  // namespace

std::filesystem::path Root() {
    std::filesystem::path root;
    if (const char* variable = std::getenv(kPlatformRootVariable); variable != nullptr && *variable != '\0') {
        root = variable;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        root = std::filesystem::path(home) / ".orvena" / "platform";
    } else {
        root = "/var/tmp/orvena-platform";
    }
    // The first use of a root in this process makes it look installed. Only the last root is
    // remembered: a process moves between roots rarely (tests do, one root after the other).
    static std::mutex mutex;
    static std::filesystem::path seeded;
    // Held while seeding, so another thread asking for a root waits until the folders have been
    // attempted. The mutex is not recursive, so seeding must not lead back here.
    std::lock_guard lock(mutex);
    // Going from one root to another and back seeds the first again, which leaves its existing
    // folders in place.
    if (root != seeded) {
        SeedFreshMachine(root);
        seeded = root;
    }
    return root;
}

std::filesystem::path MapPath(std::string_view path) {
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        std::string drive = "drive_";
        drive += static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        // The text after the colon is split without regard to a leading separator, so "C:x" and
        // "C:\x" both give drive_c/x.
        return Below(Root() / drive, Elements(path.substr(2)));
    }
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        auto parts = Elements(path.substr(2));
        // "\\?\C:\..." is the long-path form of a drive path.
        if (parts.size() >= 2 && parts[0] == "?" && parts[1].size() == 2 && parts[1][1] == ':') {
            // The parts "?", "C:", "a" are joined again as "C:\a" and mapped as an ordinary drive
            // path.
            std::string rebuilt = parts[1];
            for (size_t i = 2; i < parts.size(); ++i) rebuilt += "\\" + parts[i];
            return MapPath(std::string_view(rebuilt));
        }
        if (parts.size() < 2) return Root() / "unc" / (parts.empty() ? std::string() : parts[0]);
        std::filesystem::path share = Root() / "unc" / parts[0] / parts[1];
        return Below(share, std::vector<std::string>(parts.begin() + 2, parts.end()));
    }
    // Two leading separators were taken as a share above, so a path such as "//host/share" does
    // not get this far.
    if (!path.empty() && path[0] == '/') return std::filesystem::path(std::string(path));
    std::string relative(path);
    for (auto& c : relative)
        if (c == '\\') c = '/';
    return std::filesystem::path(relative);
}

std::filesystem::path MapPath(std::wstring_view path) { return MapPath(std::string_view(ToUtf8(path))); }

// Walks down one element at a time, preferring the exact spelling and listing the folder only when
// that is missing. With Windows/System32 on disk, "windows/SYSTEM32" resolves to the stored names.
// If several names differ only in case, the first one listed wins.
std::filesystem::path FindCaseInsensitive(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    std::filesystem::path resolved = path.root_path();
    for (const auto& element : path.relative_path()) {
        std::filesystem::path exact = resolved / element;
        if (std::filesystem::exists(exact, ec)) {
            resolved = exact;
            continue;
        }
        bool found = false;
        // A relative path starts with nothing resolved, so its first element is looked up in the
        // current directory. The error-code forms make an unreadable folder count as no match
        // instead of throwing.
        std::filesystem::directory_iterator it(resolved.empty() ? "." : resolved, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (EqualsNoCase(it->path().filename().native(), element.native())) {
                resolved /= it->path().filename();
                found = true;
                break;
            }
        }
        // One unmatched element gives back the path as spelled, without the parts matched so far.
        if (!found) return path;
    }
    return resolved;
}

}  // namespace Platform
