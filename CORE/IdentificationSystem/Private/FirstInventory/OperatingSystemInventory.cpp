/*
 * Builds one record of the running Windows from several sources in a fixed order. GetInfo takes
 * the first WMI row and copies its texts, turns locale ids into language names, then asks
 * GetArchitecture and isLaptop for what the row does not state directly. Last, it puts the
 * registry's display version in front of the version number read earlier. The steps write into one
 * local record, so an exception leaves the earlier fields filled and the later ones at their
 * defaults. The file-local helpers report an unusable value as an empty optional, which leaves
 * that one field unset and lets the scan go on.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/OperatingSystemInventory.h"

#include <ctime>
#include <optional>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Base/Common/ActionSystem/Conversions.h"
#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/SystemInfo.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;

// WMI returns only the properties named here, so a property that GetInfo starts to read must be
// added to this list too.
constexpr const wchar_t* kQuery =
    L"SELECT BuildType,Caption,CSDVersion,InstallDate,Locale,OSLanguage,ProductType,RegisteredUser,SerialNumber,"
    L"Version,WindowsDirectory,Manufacturer,Organization FROM Win32_OperatingSystem";
constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Characters of the display version's buffer (512 bytes of UTF-16 on Windows) and of ReleaseId.
constexpr std::size_t kVersionCapacity = 256;
// GetLocaleInfoW fails rather than truncates when a name and its terminating zero do not fit, and
// LanguageName then gives nothing.
constexpr int kLanguageNameCapacity = 64;

// With these flags ExecQuery returns before the rows are ready, so the waiting happens in Next,
// and the rows can be walked only once.
constexpr std::int32_t kQueryFlags =
    Common::WbemServices::WBEM_FLAG_FORWARD_ONLY | Common::WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY;

// A CIM date-time as milliseconds since 1970 in the machine's time zone; the text's own
// offset is not looked at. Nothing for a text too short or with a piece that is no number.
boost::optional<std::int64_t> InstallDate(const std::string& text) {
    // Fourteen characters cover yyyymmddHHMMSS; the last piece starts at 12 and is 2 long, so
    // every substr below stays inside the text.
    if (text.size() < 14) return boost::none;
    int pieces[6];
    const std::size_t starts[6] = {0, 4, 6, 8, 10, 12};
    const std::size_t lengths[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        const auto value = Common::StringToInt32(text.substr(starts[i], lengths[i]));
        if (!value) return boost::none;
        pieces[i] = *value;
    }
    std::tm calendar{};
    // tm counts years from 1900 and months from 0: "20230115093000" gives tm_year 123 and tm_mon
    // 0, with day 15 and time 09:30:00.
    calendar.tm_year = pieces[0] - 1900;
    calendar.tm_mon = pieces[1] - 1;
    calendar.tm_mday = pieces[2];
    calendar.tm_hour = pieces[3];
    calendar.tm_min = pieces[4];
    calendar.tm_sec = pieces[5];
    // A negative value makes mktime work out itself whether daylight saving applied on that date;
    // 0 would shift summer dates by an hour.
    calendar.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&calendar);
    // mktime signals failure with -1. It normalizes out-of-range fields instead of rejecting them,
    // so month 13 becomes January of the next year.
    if (seconds == -1) return boost::none;
    return static_cast<std::int64_t>(seconds) * 1000;
}

// The language name of a Windows locale id, or nothing.
std::optional<std::wstring> LanguageName(unsigned long locale) {
    wchar_t name[kLanguageNameCapacity];
    // The mask keeps the 16-bit language identifier and drops the sort order bits above it:
    // 0x00010409 is looked up as 0x0409.
    if (Platform::GetLocaleInfoW(static_cast<Platform::LCID>(locale & 0xFFFF), Platform::LOCALE_SLANGUAGE, name,
                                 kLanguageNameCapacity) == 0) {
        return std::nullopt;
    }
    return std::wstring(name);
}

// A registry text as the display version accepts it: a text type, and either empty or ending
// in its terminating zero.
std::optional<std::wstring> ReadVersionValue(Platform::HKEY key, const wchar_t* name) {
    wchar_t buffer[kVersionCapacity];
    Platform::DWORD type = 0;
    // Passed in as the buffer's size in bytes, then overwritten with the bytes stored. A value
    // longer than the buffer makes the call fail, so it counts as absent.
    Platform::DWORD size = sizeof(buffer);
    if (Platform::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<Platform::BYTE*>(buffer), &size) !=
            Platform::ERROR_SUCCESS ||
        (type != Platform::REG_SZ && type != Platform::REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    // This must come before the terminator check: with size 0 the buffer was not written, and the
    // index below would wrap around.
    if (size == 0) return std::wstring();
    // The registry does not promise a terminating zero, and the wstring constructor below needs
    // one. "22H2" with its zero is 10 bytes, so 10 / 2 - 1 checks buffer[4].
    if (size % sizeof(wchar_t) != 0 || buffer[size / sizeof(wchar_t) - 1] != L'\0') return std::nullopt;
    return std::wstring(buffer);
}

}  // namespace

OperatingSystemInventory::OperatingSystemInventory(std::unique_ptr<Common::ISystemWrapper> system)
    : _system(std::move(system)) {
    // The member is tested because the parameter is already empty after the move.
    if (!_system) throw std::logic_error("System cannot be nullptr");
}

Common::OperatingSystemInfo OperatingSystemInventory::GetInfo() {
    LOG_ENTER(Logger::Verbose);
    Common::OperatingSystemInfo info;
    try {
        const Common::WbemServices services;
        LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(kQuery));
        const auto enumerator = services.ExecQuery(kQuery, kQueryFlags);
        LOG_DET("ExecQuery");
        // The platform is set as soon as the query yields an enumerator, so it is filled even when
        // no row arrives within the timeout.
        if (enumerator.Pointer() != nullptr) {
            info.platform = "Windows";
            const auto os = enumerator.Next(Common::WbemServices::WMI_QUERY_TIMEOUT_MS);
            if (os.Pointer() != nullptr) {
                LOG_VER("Inner interface not null");
                info.buildType = wxString::FromUTF8(os.GetString(L"BuildType", ""));
                info.csdVersion = wxString::FromUTF8(os.GetString(L"CSDVersion", ""));
                info.manufacturer = wxString::FromUTF8(os.GetString(L"Manufacturer", ""));
                info.organization = wxString::FromUTF8(os.GetString(L"Organization", ""));
                info.registeredUser = wxString::FromUTF8(os.GetString(L"RegisteredUser", ""));
                info.serialNumber = wxString::FromUTF8(os.GetString(L"SerialNumber", ""));
                info.version = wxString::FromUTF8(os.GetString(L"Version", ""));
                info.windowsDirectory = wxString::FromUTF8(os.GetString(L"WindowsDirectory", ""));
                info.installDate = InstallDate(os.GetString(L"InstallDate", ""));

                Platform::_variant_t value;
                if (os.Get(wxString("Locale"), value)) {
                    LOG_VER("Locale");
                    unsigned long locale = 0;
                    // WMI gives Locale as hexadecimal text without a prefix, hence base 16: "0409"
                    // becomes 1033. OSLanguage below is already a number, so it needs no parsing.
                    if (value.vt == Platform::VT_BSTR && wxString(value.bstrVal).ToULong(&locale, 16)) {
                        if (const auto name = LanguageName(locale)) {
                            info.locale = wxString(*name);
                            LOG_VER(boost::format("Locale %1%") % Platform::ToUtf8(*name));
                        }
                    }
                }
                // The architecture is filled only together with a textual caption; without one
                // both fields keep their defaults.
                if (os.Get(wxString("Caption"), value) && value.vt == Platform::VT_BSTR) {
                    info.caption = wxString(value.bstrVal);
                    info.architecture = GetArchitecture();
                    LOG_VER("Architecture");
                }
                if (os.Get(wxString("OSLanguage"), value)) {
                    LOG_VER("OSLanguage");
                    value.ChangeType(Platform::VT_I4);
                    if (const auto name = LanguageName(static_cast<unsigned long>(value.lVal))) {
                        info.osLanguage = wxString(*name);
                        LOG_VER(boost::format("Locale %1%") % Platform::ToUtf8(*name));
                    }
                }
                // The laptop test comes first and wins, so ProductType is read only for a machine
                // that fails it. Of its values 1 is a workstation; the others are reported as a
                // server.
                if (isLaptop()) {
                    info.machineType = "Laptop";
                } else if (os.Get(wxString("ProductType"), value)) {
                    LOG_VER("Product type");
                    value.ChangeType(Platform::VT_I4);
                    info.machineType = value.lVal == 1 ? "Workstation" : "Server";
                }
                // Must run after info.version was read, because it wraps that text: "22H2" and
                // "10.0.19045" become "22H2 (10.0.19045)". An empty display version leaves the
                // plain number.
                const std::string displayVersion = GetDisplayVersion();
                if (!displayVersion.empty()) {
                    info.version = wxString::FromUTF8(
                        (boost::format("%1% (%2%)") % displayVersion % info.version.utf8_string()).str());
                }
            }
        }
    } catch (...) {
        LOG_ERR("Error in Getting Operating system Info");
    }
    LOG_EXIT(Logger::Verbose);
    return info;
}

std::string OperatingSystemInventory::GetDisplayVersion() {
    Platform::HKEY key = nullptr;
    // The 64-bit view is requested explicitly; a 32-bit process would otherwise be redirected to
    // the WOW6432Node copy of this key.
    if (Platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0,
                                Platform::KEY_READ | Platform::KEY_WOW64_64KEY, &key) != Platform::ERROR_SUCCESS) {
        LOG_DBG("Not found key for Display version");
        return {};
    }
    auto version = ReadVersionValue(key, L"DisplayVersion");
    // ReleaseId is tried only when DisplayVersion is absent or malformed. A DisplayVersion that
    // exists but is empty is accepted and stops the search.
    if (!version) version = ReadVersionValue(key, L"ReleaseId");
    if (!version) {
        LOG_DBG("Not found key");
        version = std::wstring();
    }
    Platform::RegCloseKey(key);
    return Platform::ToUtf8(*version);
}

// Two independent signs are tried: any battery row is enough, otherwise WMI's system type must be
// 2, which stands for a mobile machine. The rows' contents are not read, only whether one arrives.
// Exceptions are not caught here; inside GetInfo they end the scan.
bool OperatingSystemInventory::isLaptop() {
    const Common::WbemServices services;
    const std::wstring battery = L"SELECT * FROM Win32_Battery";
    LOG_VER(boost::format("Query: %1%") % Platform::ToUtf8(battery));
    const auto batteries = services.ExecQuery(battery, kQueryFlags);
    LOG_DET("Battery Query");
    if (batteries.Pointer() != nullptr &&
        batteries.Next(Common::WbemServices::WMI_QUERY_TIMEOUT_MS).Pointer() != nullptr) {
        return true;
    }
    const auto systems = services.ExecQuery(L"SELECT * FROM Win32_ComputerSystem WHERE PCSystemType = 2", kQueryFlags);
    LOG_DET("SystemType Query");
    return systems.Pointer() != nullptr &&
           systems.Next(Common::WbemServices::WMI_QUERY_TIMEOUT_MS).Pointer() != nullptr;
}

std::string OperatingSystemInventory::GetArchitecture() {
    Platform::SYSTEM_INFO system{};
    // The native variant reports the real system even to a 32-bit process running on 64-bit
    // Windows. Processor types outside the cases below, such as ARM64, come out as "UNKNOWN".
    Platform::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case Platform::PROCESSOR_ARCHITECTURE_AMD64:
        case Platform::PROCESSOR_ARCHITECTURE_IA64:
            return "64-bit";
        case Platform::PROCESSOR_ARCHITECTURE_INTEL:
            return "32-bit";
        default:
            return "UNKNOWN";
    }
}

}  // namespace Orvena::CORE
