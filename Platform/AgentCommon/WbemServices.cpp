/*
 * Runs WMI queries through the platform's provider and hands the results out as reference-counted
 * objects with typed property readers. ExecQuery takes the whole result at once into an
 * Enumerator, and Next then gives one Instance per call and null at the end. The readers of a
 * WbemObject look the stored value up through Find: the variant getters shape it with Fill, while
 * the text and number getters convert it directly. A missing property ends as a default, a null or
 * false.
 */
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>

#include "Platform/AgentCommon/Wbem.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Wmi/WmiProvider.h"

namespace Orvena::Common {
namespace {

using Platform::_variant_t;
using Platform::Wmi::CimType;

// A counted object of the provider: destroyed by the release of its last reference.
class Counted : public IUnknown {
public:
    std::uint32_t AddRef() override { return ++_references; }
    std::uint32_t Release() override {
        // The result is kept in a local because the member is gone after delete this. The
        // decrement is atomic, so of several threads releasing at once just one sees zero.
        const std::uint32_t left = --_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Protected, so outside code cannot delete a counted object and has to go through Release.
    virtual ~Counted() = default;

private:
    // Starts at one: the pointer that comes from new already carries a reference, and whoever
    // takes it over owes one Release.
    std::atomic<std::uint32_t> _references{1};
};

class Instance final : public Counted {
public:
    explicit Instance(Platform::Wmi::Object object) : object(std::move(object)) {}
    const Platform::Wmi::Object object;
};

class Enumerator final : public Counted {
public:
    explicit Enumerator(std::vector<Platform::Wmi::Object> objects) : _objects(std::move(objects)) {}
    Instance* Next() {
        // The atomic step gives each caller its own index, so two threads never receive the same
        // entry. With three objects the calls see 0, 1 and 2; from 3 on they get null. The counter
        // is not reset, so an enumerator runs through once.
        const std::size_t index = _next.fetch_add(1);
        return index < _objects.size() ? new Instance(_objects[index]) : nullptr;
    }

private:
    const std::vector<Platform::Wmi::Object> _objects;
    std::atomic<std::size_t> _next{0};
};

// The cast is unchecked: the pointer must be null or an Instance made here. Callers treat a null
// result as a missing property, whichever of the two causes it had.
const Platform::Wmi::Value* Find(IUnknown* pointer, std::wstring_view name) {
    return pointer == nullptr ? nullptr : static_cast<Instance*>(pointer)->object.Find(name);
}

// The variant WMI fills for a value: texts (also 64-bit integers and date-times) as BSTR,
// text arrays as SAFEARRAY of BSTR, booleans, and the smaller integers in their own types.
void Fill(const Platform::Wmi::Value& value, _variant_t& variant) {
    // Several cases below write the type and payload fields directly, so whatever the variant held
    // before has to be released first.
    variant.Clear();
    // std::get throws when the stored alternative is another one, so type and data must agree:
    // 64-bit integers and date-times are held as text, the smaller integers as std::int64_t.
    switch (value.type) {
        case CimType::String:
        case CimType::UInt64:
        case CimType::SInt64:
        case CimType::DateTime:
            variant = _variant_t(std::get<std::wstring>(value.data).c_str());
            return;
        case CimType::Boolean:
            variant = _variant_t(std::get<bool>(value.data));
            return;
        case CimType::StringArray: {
            const auto& texts = std::get<std::vector<std::wstring>>(value.data);
            Platform::SAFEARRAY* array = Platform::SafeArrayCreateVector(Platform::VT_BSTR, 0, texts.size());
            array->texts = texts;
            variant.vt = Platform::VT_ARRAY | Platform::VT_BSTR;
            variant.parray = array;
            return;
        }
        case CimType::SInt16:
            variant.vt = Platform::VT_I2;
            variant.iVal = static_cast<std::int16_t>(std::get<std::int64_t>(value.data));
            return;
        case CimType::UInt8:
            variant.vt = Platform::VT_UI1;
            variant.bVal = static_cast<std::uint8_t>(std::get<std::int64_t>(value.data));
            return;
        // WMI hands uint16 and uint32 properties over as signed 32-bit variants.
        case CimType::UInt16:
        case CimType::UInt32:
        case CimType::SInt32:
            variant.vt = Platform::VT_I4;
            // Values above the signed range wrap: a uint32 of 4294967295 arrives as -1, while a
            // uint16 of 65535 stays 65535. GetUint reads the stored number instead and returns
            // 4294967295.
            variant.lVal = static_cast<std::int32_t>(std::get<std::int64_t>(value.data));
            return;
    }
}

// The common number reading behind GetInt and GetUint. A text array gives nothing, and so does a
// 64-bit text above the std::int64_t range.
std::optional<std::int64_t> Integer(const Platform::Wmi::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* number = std::get_if<std::int64_t>(&value->data)) return *number;
    if (const auto* flag = std::get_if<bool>(&value->data)) return *flag ? 1 : 0;
    if (const auto* text = std::get_if<std::wstring>(&value->data)) {
        const std::string digits = Platform::ToUtf8(*text);
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole text has to be the number: "42" gives 42, while "42 MB" stops early and is
        // refused, as is an empty text.
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return number;
    }
    return std::nullopt;
}

}  // namespace

bool WbemObject::Get(const wxString& name, _variant_t& value) const {
    const auto* property = Find(pointer, name.ToStdWstring());
    if (property == nullptr) {
        // Clears the caller's variant, so a value left from an earlier property is not taken for
        // this one.
        value.Clear();
        return false;
    }
    Fill(*property, value);
    return true;
}

std::unique_ptr<_variant_t> WbemObject::Get(const std::wstring& name) const {
    const auto* property = Find(pointer, name);
    if (property == nullptr) return nullptr;
    auto value = std::make_unique<_variant_t>();
    Fill(*property, *value);
    return value;
}

// Numbers become decimal text and booleans "true" or "false"; a text array has no single text form
// and gives the default.
std::string WbemObject::GetString(const std::wstring& name, const std::string& defaultValue) const {
    const auto* property = Find(pointer, name);
    if (property == nullptr) return defaultValue;
    if (const auto* text = std::get_if<std::wstring>(&property->data)) return Platform::ToUtf8(*text);
    if (const auto* number = std::get_if<std::int64_t>(&property->data)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&property->data)) return *flag ? "true" : "false";
    return defaultValue;
}

std::int32_t WbemObject::GetInt(const std::wstring& name, std::int32_t defaultValue) const {
    const auto value = Integer(Find(pointer, name));
    // The range is checked before narrowing, so 4294967295 gives the default here rather than -1.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return defaultValue;
    }
    return static_cast<std::int32_t>(*value);
}

std::uint32_t WbemObject::GetUint(const std::wstring& name, std::uint32_t defaultValue) const {
    const auto value = Integer(Find(pointer, name));
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return defaultValue;
    return static_cast<std::uint32_t>(*value);
}

bool WbemObject::ExistsProperty(const std::wstring& name) const { return Find(pointer, name) != nullptr; }

// Zero stands both for a real 0 and for text that is not wholly an unsigned 64-bit number, so
// callers cannot tell the two apart.
std::uint64_t WbemObject::GetUInt64Property(const std::wstring& text) {
    const std::string digits = Platform::ToUtf8(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Fill delivers 64-bit integers as BSTR, hence a variant of another type, even a small integer,
// gives 0.
std::uint64_t WbemObject::GetUInt64Property(const _variant_t& value) {
    return value.vt == Platform::VT_BSTR && value.bstrVal != nullptr ? GetUInt64Property(std::wstring(value.bstrVal))
                                                                     : 0;
}

wxDateTime WbemObject::GetDateTimeProperty(const std::wstring& text) {
    // yyyymmddHHMMSS.mmmmmm+UUU: 25 characters, the offset in minutes with its sign.
    if (text.size() != 25 || text[14] != L'.' || (text[21] != L'+' && text[21] != L'-')) return wxDateTime();
    // Reads a fixed-width field; -1 marks a character that is not a digit, and each range check
    // below rejects it.
    const auto number = [&text](std::size_t at, std::size_t length) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < L'0' || text[i] > L'9') return -1;
            value = value * 10 + (text[i] - L'0');
        }
        return value;
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(8, 2),
              minute = number(10, 2), second = number(12, 2), offset = number(22, 3);
    // The days of the month are looked up last: by then the month is known to be 1 to 12, so the
    // cast to the enumeration is in range. For 2023, 0229 is refused; for 2024 it passes.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || offset < 0 || day > wxDateTime::GetNumberOfDays(
                                                                          static_cast<wxDateTime::Month>(month - 1), year)) {
        return wxDateTime();
    }
    // A second of 60 was let through above for leap seconds and is held at 59 here. The fraction
    // of the text is not used.
    wxDateTime moment(static_cast<wxDateTime::wxDateTime_t>(day), static_cast<wxDateTime::Month>(month - 1), year,
                      static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
                      static_cast<wxDateTime::wxDateTime_t>(std::min(second, 59)));
    // The fields are read as UTC, then moved by the text's own offset.
    moment.MakeFromTimezone(wxDateTime::UTC);
    // The offset says how far the text's clock is ahead of UTC, so it is subtracted:
    // 20240131120000.000000+060 is 11:00 UTC, and with -060 it would be 13:00 UTC.
    return moment - wxTimeSpan::Minutes(text[21] == L'+' ? offset : -offset);
}

// The timeout is ignored, as the results are already in memory. Past the end, or after a failed
// query, the WbemObject wraps null and its readers answer as for a missing property.
WbemObject WbemEnumObject::Next(std::int32_t) const {
    return WbemObject(pointer == nullptr ? nullptr : static_cast<Enumerator*>(pointer)->Next());
}

WbemServices::WbemServices() : _nameSpace(L"ROOT\\CIMV2") {}

WbemServices::WbemServices(const wxString& nameSpace) : _nameSpace(nameSpace.ToStdWstring()) {}

WbemServices::~WbemServices() = default;

WbemEnumObject WbemServices::ExecQuery(const std::wstring& query, std::int32_t) const {
    auto objects = Platform::Wmi::ExecQuery(_nameSpace, query);
    // A failed query gives an enumeration without an Enumerator, a query without matches one that
    // is empty; Next ends at once for both.
    if (!objects) return WbemEnumObject();
    return WbemEnumObject(new Enumerator(std::move(*objects)));
}

}  // namespace Orvena::Common
