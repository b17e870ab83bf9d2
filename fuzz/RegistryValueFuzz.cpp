// Registry values as any program of the machine may have written them: the first byte picks
// the type, the rest is the data. Writing and reading back (sizes asked first, short buffers,
// enumeration, the common library's string read) must never crash or write past a buffer, and
// binary data must read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/AgentCommon/RegistryFunctions.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Registry/Registry.h"

using namespace Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD};
    if (size == 0) return 0;
    const DWORD type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return 0;
    }
    const LSTATUS set = RegSetValueExW(key, L"Value", 0, type, data + 1, static_cast<DWORD>(size - 1));
    if (set == ERROR_SUCCESS) {
        DWORD needed = 0;
        DWORD readType = 0;
        if (RegQueryValueExW(key, L"Value", nullptr, &readType, nullptr, &needed) == ERROR_SUCCESS) {
            std::vector<BYTE> full(needed);
            DWORD length = needed;
            if (RegQueryValueExW(key, L"Value", nullptr, &readType, full.data(), &length) != ERROR_SUCCESS) std::abort();
            if (type == REG_BINARY &&
                (length != size - 1 || (length > 0 && std::memcmp(full.data(), data + 1, length) != 0))) {
                std::abort();
            }
            for (DWORD shorter : {DWORD{0}, DWORD{1}, needed / 2, needed > 0 ? needed - 1 : 0}) {
                std::vector<BYTE> small(shorter);
                DWORD smallLength = shorter;
                RegQueryValueExW(key, L"Value", nullptr, &readType, small.data(), &smallLength);
            }
        }
        wchar_t name[32];
        DWORD nameLength = 32;
        std::vector<BYTE> value(64);
        DWORD valueLength = static_cast<DWORD>(value.size());
        RegEnumValueW(key, 0, name, &nameLength, nullptr, &readType, value.data(), &valueLength);
        (void)Orvena::Common::Win32Functions::GetStringFromRegistry("SOFTWARE\\Fuzz", "Value", Orvena::Common::HKeyMap::LocalMachine);
    }
    RegCloseKey(key);
    return 0;
}
