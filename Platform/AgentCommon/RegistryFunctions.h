#pragma once
// The common library's registry functions: whole operations on one string value, each opening
// and closing its own key. Text is UTF-8; an empty value name is the key's default value.
// Failures come back as false or empty text, never as exceptions.
#include <cstdint>
#include <string>

namespace Orvena::Common {

// Which hive (and registry view) a call works in.
enum class HKeyMap : std::uint32_t {
    LocalMachine = 0,    // HKEY_LOCAL_MACHINE, native view
    CurrentUser = 1,     // HKEY_CURRENT_USER
    LocalMachine32 = 2,  // HKEY_LOCAL_MACHINE, 32-bit view: where the agent keeps its identity
    Users = 3,           // HKEY_USERS
    ClassesRoot = 4,     // HKEY_CLASSES_ROOT
};

namespace Win32Functions {

// True when the key exists and can be opened for reading.
bool ExistsRegistry(const std::string& keyPath, HKeyMap hive);
// Creates the key and every missing key above it; an existing key is success.
bool CreateRegistryKey(const std::string& keyPath, HKeyMap hive);
// The text of a REG_SZ or REG_EXPAND_SZ value (as stored, not expanded) up to its terminating
// zero; empty text when the key or value is missing or of another type.
std::string GetStringFromRegistry(const std::string& keyPath, const std::string& valueName, HKeyMap hive);
// Writes a REG_SZ value into an existing key.
bool SetStringToRegistry(const std::string& keyPath, const std::string& value, const std::string& valueName,
                         HKeyMap hive);

}  // namespace Win32Functions
}  // namespace Orvena::Common
