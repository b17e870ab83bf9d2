#pragma once
// The arguments of an action: a map from parameter name to a value of one of eleven types.
// The agent, its action classes, the scheduler and every module library build, copy, compare
// and read these maps; the members that module libraries call live in the agent executable.
#include <cstdint>
#include <map>
#include <string>

#include <boost/variant/get.hpp>
#include <boost/variant/recursive_wrapper.hpp>
#include <boost/variant/variant.hpp>
#include <wx/string.h>

#include "Base/Common/ActionSystem/Conversions.h"
#include "Base/Common/Configuration/AgentConfigurationInfo.h"
#include "Base/Common/TimePoint.h"

namespace Orvena::Common {

// The alternative number is the value's type tag everywhere: stored schedule parameters, text
// conversion and the result rows of an action. Order and numbers never change.
//
// The configuration record is held on the heap: inline it would make every value of a map
// nearly a kilobyte, and a task carries thousands of small texts. boost::get, visitors and
// which() see the record itself, as if it were held inline; a copy of the value copies it.
using ActionParameterValue = boost::variant<bool,                                               // 0
                                            std::uint32_t,                                      // 1
                                            std::uint64_t,                                      // 2
                                            std::int32_t,                                       // 3
                                            std::int64_t,                                       // 4
                                            float,                                              // 5
                                            double,                                             // 6
                                            wxString,                                           // 7
                                            boost::recursive_wrapper<AgentConfigurationInfo>,  // 8
                                            std::string,                                        // 9
                                            TimePoint>;                                         // 10
// A task's map holds thousands of values: no alternative may grow the value beyond a text's size.
static_assert(sizeof(ActionParameterValue) <= sizeof(wxString) + sizeof(void*),
              "a large alternative belongs behind a pointer");

namespace ActionSystemTypes {

enum VariantPropertyEnum : std::uint8_t {
    TYPE_bool = 0,
    TYPE_uint32 = 1,
    TYPE_uint64 = 2,
    TYPE_int32 = 3,
    TYPE_int64 = 4,
    TYPE_float = 5,
    TYPE_double = 6,
    TYPE_wxString = 7,
    TYPE_AgentConfigurationInfo = 8,
    TYPE_string = 9,
    TYPE_chrono_type_point = 10,
};

}  // namespace ActionSystemTypes

struct ActionParameters {
    using Map = std::map<std::string, ActionParameterValue>;

    ActionParameters();
    ActionParameters(const ActionParameters& other);
    // The source is left empty and stays usable.
    ActionParameters(ActionParameters&& other) noexcept;
    virtual ~ActionParameters();
    ActionParameters& operator=(const ActionParameters& other);
    ActionParameters& operator=(ActionParameters&& other) noexcept;

    // Same names holding the same alternatives with equal values (a NaN never equals itself).
    bool operator==(const ActionParameters& other) const;

    bool Exist(const std::string& name) const;

    // Stores the value under the name, replacing whatever the name held (and so its type).
    void SetValue(const std::string& name, bool value) { Store(name, value); }
    void SetValue(const std::string& name, std::uint32_t value) { Store(name, value); }
    void SetValue(const std::string& name, std::uint64_t value) { Store(name, value); }
    void SetValue(const std::string& name, std::int32_t value) { Store(name, value); }
    void SetValue(const std::string& name, std::int64_t value) { Store(name, value); }
    void SetValue(const std::string& name, float value) { Store(name, value); }
    void SetValue(const std::string& name, double value) { Store(name, value); }
    void SetValue(const std::string& name, const wxString& value) { Store(name, value); }
    void SetValue(const std::string& name, const AgentConfigurationInfo& value) { Store(name, value); }
    void SetValue(const std::string& name, const std::string& value) { Store(name, value); }
    void SetValue(const std::string& name, TimePoint value) { Store(name, value); }
    // Any other type must be converted by the caller: a string literal would otherwise become
    // the bool true, and a time point of another unit would silently change its meaning.
    template <typename T>
    void SetValue(const std::string& name, const T& value) = delete;

    // The value stored under the name. A name that is not stored is first added holding false;
    // boost::bad_get is thrown when the entry does not hold a T.
    template <typename T>
    T GetValue(const std::string& name) {
        return boost::get<T>(_values[name]);
    }

    // Parses the text as the type the tag names (tags 0 to 7) and stores it. A text that does
    // not convert is logged and changes nothing; other tags are ignored.
    void SetFromStrString(const std::string& name, ActionSystemTypes::VariantPropertyEnum type,
                          const std::string& text);

    // Entries in name order; value.which() is the type tag.
    Map::const_iterator begin() const { return _values.begin(); }
    Map::const_iterator end() const { return _values.end(); }
    std::size_t size() const { return _values.size(); }
    bool empty() const { return _values.empty(); }

private:
    template <typename T>
    void Store(const std::string& name, const T& value) {
        auto entry = _values.find(name);
        if (entry == _values.end()) {
            _values.emplace(name, ActionParameterValue(value));
        } else {
            entry->second = value;
        }
    }
    void SetValueFromInteger(const std::string& name, ActionSystemTypes::VariantPropertyEnum type,
                             const std::string& text);
    void SetValueFromFloat(const std::string& name, ActionSystemTypes::VariantPropertyEnum type,
                           const std::string& text);

    Map _values;
};

}  // namespace Orvena::Common
