#pragma once
// Wrappers of the WMI objects the inventory collectors query. Each holds one counted reference
// to an object the WMI provider hands out and releases it when it goes.
#include <cstdint>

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

// The enumerator a query returns.
class WbemEnumObject : public WbemClass {
public:
    using WbemClass::WbemClass;
};

// One object the enumerator yields.
class WbemObject : public WbemClass {
public:
    using WbemClass::WbemClass;
};

class WbemServices {
public:
    // Time-out (ms) of each object fetch of the identification system's queries.
    static constexpr std::int32_t WMI_QUERY_TIMEOUT_MS = 300000;
};

}  // namespace Orvena::Common
