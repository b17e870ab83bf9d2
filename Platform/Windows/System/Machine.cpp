/*
 * Builds the description of the presented Windows installation by laying a settings file over the
 * defaults in WindowsDescription. ReadWindowsDescription takes the file apart line by line, and
 * ReadSetting hands each value to the reader that fits its key. Nothing is cached between calls,
 * and one bad line discards the whole result. The file is found through Root(), which may first
 * call SeedFreshMachine; seeding must not call Root() back, because Root() still holds its mutex
 * then.
 */
#include "Platform/Windows/System/Machine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform {
namespace {

// Also takes off the carriage return that getline leaves on a line ending in CR LF. The casts
// matter because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Succeeds only when the digits use up the whole text, so "12a" fails, and so does a number too
// large for T, such as 256 for a byte. "0x0409" drops its prefix and reads in base 16 as 1033.
template <class T>
bool ReadNumber(std::string_view text, T& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// Takes two or three parts: "10.0.22631" fills all three, "6.1" leaves the build at 0, and "10"
// fails. The parts reach d only once the whole text has been read.
bool ReadVersion(std::string_view text, WindowsDescription& d) {
    DWORD parts[3] = {0, 0, 0};
    int count = 0;
    while (count < 3) {
        const std::size_t dot = text.find('.');
        if (!ReadNumber(text.substr(0, dot), parts[count++])) return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // A dot after the third part means a fourth follows, as in "10.0.22631.1".
        if (count == 3) return false;
    }
    if (count < 2) return false;
    d.majorVersion = parts[0];
    d.minorVersion = parts[1];
    d.buildNumber = parts[2];
    return true;
}

bool ReadText(std::string_view text, std::wstring& out) {
    out = FromUtf8(text);
    return true;
}

// The key must arrive in lower case, since it is compared as it is.
bool ReadSetting(const std::string& key, std::string_view value, WindowsDescription& d) {
    if (key == "version") return ReadVersion(value, d);
    if (key == "producttype") {
        const std::string name = Lower(value);
        if (name == "workstation") d.productType = 1;
        else if (name == "domaincontroller") d.productType = 2;
        else if (name == "server") d.productType = 3;
        else return ReadNumber(value, d.productType) && d.productType >= 1 && d.productType <= 3;
        return true;
    }
    if (key == "servicepack") return ReadText(value, d.servicePack);
    if (key == "servicepackmajor") return ReadNumber(value, d.servicePackMajor);
    if (key == "servicepackminor") return ReadNumber(value, d.servicePackMinor);
    if (key == "suitemask") return ReadNumber(value, d.suiteMask);
    if (key == "platformid") return ReadNumber(value, d.platformId);
    if (key == "language") return ReadNumber(value, d.language);
    if (key == "administrator") {
        const std::string flag = Lower(value);
        if (flag == "yes" || flag == "true" || flag == "1") d.administrator = true;
        else if (flag == "no" || flag == "false" || flag == "0") d.administrator = false;
        else return false;
        return true;
    }
    if (key == "productname") return ReadText(value, d.productName);
    if (key == "editionid") return ReadText(value, d.editionId);
    if (key == "displayversion") return ReadText(value, d.displayVersion);
    if (key == "computername") return ReadText(value, d.computerName);
    if (key == "systemroot") return ReadText(value, d.systemRoot);
    return false;
}

}  // namespace

std::optional<WindowsDescription> ReadWindowsDescription() {
    WindowsDescription description;
    std::ifstream file(Root() / "windows" / "system.ini");
    if (!file) return description;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = TrimBlanks(line);
        if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[') continue;
        const std::size_t equals = text.find('=');
        // Splits at the first equals sign, so a value may contain more of them. An empty key
        // matches no setting and fails like an unknown one.
        if (equals == std::string_view::npos ||
            !ReadSetting(Lower(TrimBlanks(text.substr(0, equals))), TrimBlanks(text.substr(equals + 1)), description)) {
            SetLastError(ERROR_INVALID_DATA);
            return std::nullopt;
        }
    }
    return description;
}

std::wstring HostComputerName() {
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name is still null-terminated if
    // gethostname cuts it short.
    if (gethostname(host, sizeof(host) - 1) != 0) return L"LOCALHOST";
    // "pc-7.lan" ends up as "PC-7"; without a dot, find gives npos and the whole name is kept.
    std::wstring name = FromUtf8(std::string(host).substr(0, std::string(host).find('.'))).substr(0, 15);
    for (wchar_t& c : name) c = UpcaseChar(c);
    return name.empty() ? L"LOCALHOST" : name;
}

std::wstring ComputerNameOf(const WindowsDescription& description) {
    return description.computerName.empty() ? HostComputerName() : description.computerName;
}

void SeedFreshMachine(const std::filesystem::path& root) {
    std::error_code ec;
    // C:\Windows\System32, C:\Windows\Temp and C:\ProgramData.
    for (const char* folder : {"Windows/System32", "Windows/Temp", "ProgramData"}) {
        std::filesystem::create_directories(root / "drive_c" / folder, ec);
    }
}

}  // namespace Platform
