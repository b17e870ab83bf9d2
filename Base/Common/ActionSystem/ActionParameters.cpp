/*
 * Stores named, typed values and turns text into them. SetFromStrString picks a parser by type
 * tag, handing integers and floating-point numbers to two helpers, and each successful parse ends
 * in a SetValue overload whose argument type fixes the stored alternative. A text that fails to
 * parse is logged and leaves the map as it was.
 */
#include "Base/Common/ActionSystem/ActionParameters.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {

using namespace ActionSystemTypes;

ActionParameters::ActionParameters() = default;

ActionParameters::ActionParameters(const ActionParameters& other) = default;

ActionParameters::ActionParameters(ActionParameters&& other) noexcept : _values(std::move(other._values)) {
    // A moved-from std::map is only guaranteed to be valid, not empty, so the clear is what makes
    // the source empty.
    other._values.clear();
}

ActionParameters::~ActionParameters() = default;

ActionParameters& ActionParameters::operator=(const ActionParameters& other) = default;

ActionParameters& ActionParameters::operator=(ActionParameters&& other) noexcept {
    // Without this test, moving an object onto itself would reach the clear below and lose its own
    // values.
    if (this != &other) {
        _values = std::move(other._values);
        other._values.clear();
    }
    return *this;
}

bool ActionParameters::operator==(const ActionParameters& other) const { return _values == other._values; }

// Looks the name up without adding it, unlike GetValue, whose operator[] inserts a missing name.
bool ActionParameters::Exist(const std::string& name) const { return _values.find(name) != _values.end(); }

void ActionParameters::SetFromStrString(const std::string& name, VariantPropertyEnum type, const std::string& text) {
    switch (type) {
    case TYPE_bool: {
        // Booleans are read as numbers: "0" gives false, "1" and "-1" give true, and the word
        // "true" is logged as InvalidFormat.
        const auto value = StringToInt32(text);
        if (!value) {
            LOG_ERR(boost::format("Failed to parse boolean parameter '%1%'. Error: %2%") % text %
                    Conversions::ToString(value.error()));
            return;
        }
        // The comparison yields a bool and so selects the bool overload; passing *value itself
        // would store an int32 with tag 3.
        SetValue(name, *value != 0);
        return;
    }
    case TYPE_uint32:
    case TYPE_uint64:
    case TYPE_int32:
    case TYPE_int64:
        SetValueFromInteger(name, type, text);
        return;
    case TYPE_float:
    case TYPE_double:
        SetValueFromFloat(name, type, text);
        return;
    case TYPE_wxString:
        SetValue(name, WxStringFromStdString(text));
        return;
    default:
        return;
    }
}

void ActionParameters::SetValueFromInteger(const std::string& name, VariantPropertyEnum type, const std::string& text) {
    Conversions::IntegerConversionErrors error = Conversions::IntegerConversionErrors::None;
    switch (type) {
    case TYPE_uint32:
        // *value is a uint32_t here, so the entry gets tag 1. "4294967296" parses as 64 bits but
        // ends as OutOfRange.
        if (const auto value = StringToUInt32(text)) SetValue(name, *value); else error = value.error();
        break;
    case TYPE_uint64:
        if (const auto value = StringToUInt64(text)) SetValue(name, *value); else error = value.error();
        break;
    case TYPE_int32:
        if (const auto value = StringToInt32(text)) SetValue(name, *value); else error = value.error();
        break;
    case TYPE_int64:
        if (const auto value = StringToInt64(text)) SetValue(name, *value); else error = value.error();
        break;
    default:
        return;
    }
    if (error != Conversions::IntegerConversionErrors::None) {
        LOG_ERR(boost::format("Failed to parse int64_t parameter '%1%'. Error: %2%") % text % Conversions::ToString(error));
    }
}

void ActionParameters::SetValueFromFloat(const std::string& name, VariantPropertyEnum type, const std::string& text) {
    Conversions::FloatParseError error = Conversions::FloatParseError::None;
    switch (type) {
    case TYPE_float:
        // "1e39" exceeds the largest float and gives OutOfRange, while the double case below
        // stores it.
        if (const auto value = StringToFloat(text)) SetValue(name, *value); else error = value.error();
        break;
    case TYPE_double:
        if (const auto value = StringToDouble(text)) SetValue(name, *value); else error = value.error();
        break;
    default:
        return;
    }
    if (error != Conversions::FloatParseError::None) {
        LOG_ERR(boost::format("Failed to parse float parameter '%1%'. Error: %2%") % text % Conversions::ToString(error));
    }
}

}  // namespace Orvena::Common
