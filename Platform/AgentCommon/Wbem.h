#pragma once
// Wrappers of the WMI objects the inventory collectors query. Each holds one counted reference
// to an object the WMI provider hands out and releases it when it goes.
#include <cstdint>
#include <memory>
#include <string>

#include <wx/datetime.h>
#include <wx/string.h>

#include "Platform/Windows/System/Variant.h"

namespace Orvena::Common {

// A reference-counted object of the WMI provider. Objects are released, never deleted.
class IUnknown {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class WbemClass {
public:
    // Takes over one reference of `pointer` (may be null).
    explicit WbemClass(IUnknown* pointer = nullptr);
    // A copy holds a reference of its own.
    WbemClass(const WbemClass& other);
    virtual ~WbemClass();
    WbemClass& operator=(const WbemClass& other);

    IUnknown* Pointer() const { return pointer; }

protected:
    IUnknown* pointer;
};

// One object the enumerator yields.
class WbemObject : public WbemClass {
public:
    using WbemClass::WbemClass;

    // The property's value in `value`; false (and `value` cleared) when it was not delivered.
    bool Get(const wxString& name, Platform::_variant_t& value) const;
    // The property's value, or null when it was not delivered.
    std::unique_ptr<Platform::_variant_t> Get(const std::wstring& name) const;
    // A text property (or a number, in decimal) as UTF-8; `defaultValue` when not delivered or
    // of another type.
    std::string GetString(const std::wstring& name, const std::string& defaultValue = "") const;
    // An integer property (or a decimal text); `defaultValue` when not delivered, not a number
    // or out of range.
    std::int32_t GetInt(const std::wstring& name, std::int32_t defaultValue = 0) const;
    std::uint32_t GetUint(const std::wstring& name, std::uint32_t defaultValue = 0) const;
    // Whether the object delivered the property.
    bool ExistsProperty(const std::wstring& name) const;

    // WMI's 64-bit integers come as decimal text: the value, 0 for anything else.
    static std::uint64_t GetUInt64Property(const std::wstring& text);
    static std::uint64_t GetUInt64Property(const Platform::_variant_t& value);
    // A CIM date-time ("yyyymmddHHMMSS.mmmmmm+UUU", UUU minutes east of UTC) as the moment it
    // names; an invalid wxDateTime for anything else.
    static wxDateTime GetDateTimeProperty(const std::wstring& text);
};

// The enumerator a query returns.
class WbemEnumObject : public WbemClass {
public:
    using WbemClass::WbemClass;

    // The next object; one with a null pointer when none is left (or the enumerator is null).
    // The machine's provider answers at once, so the time-out (ms, -1 for none) never runs out.
    WbemObject Next(std::int32_t timeoutMs) const;
};

// A connection to one WMI namespace of this machine.
class WbemServices {
public:
    // Time-out (ms) of each object fetch of the identification system's queries.
    static constexpr std::int32_t WMI_QUERY_TIMEOUT_MS = 300000;
    static constexpr std::int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
    static constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
    static constexpr std::int32_t WBEM_INFINITE = -1;

    // ROOT\CIMV2.
    WbemServices();
    explicit WbemServices(const wxString& nameSpace);
    ~WbemServices();

    // Runs a WQL query; the enumerator's pointer is null when the query was refused (an unknown
    // namespace or class, or a query shape the provider does not answer).
    WbemEnumObject ExecQuery(const std::wstring& query, std::int32_t flags) const;

private:
    std::wstring _nameSpace;
};

}  // namespace Orvena::Common
