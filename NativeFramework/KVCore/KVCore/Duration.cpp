/*
 * Turns a count of minutes and seconds into duration text, after the constructor has refused
 * negative values. The constructor sets just those two fields, so the larger units keep the zero
 * defaults of the class and add nothing to the text.
 */
#include "NativeFramework/KVCore/KVCore/Duration.h"

#include <sstream>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore {
namespace {

// Numbers as a wide stream writes them by default: integers in decimal, a double with up to
// six significant digits.
template <class T>
std::wstring StreamText(T value) {
    std::wostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace

CDuration::CDuration(std::int32_t minutes, double seconds) : m_minutes(minutes), m_seconds(seconds) {
    if (minutes < 0) KV_THROW(CArgumentOutOfRangeException, L"minutes", CConvert::ToString(minutes), nullptr);
    if (seconds < 0) KV_THROW(CArgumentOutOfRangeException, L"seconds", StreamText(seconds), nullptr);
}

std::wstring CDuration::ToString() const {
    std::wstring text = L"P";
    if (m_years > 0) text += StreamText(m_years) + L"Y";
    if (m_months > 0) text += StreamText(m_months) + L"M";
    if (m_days > 0) text += StreamText(m_days) + L"D";
    // The "T" must come before the time units, because "M" means months ahead of it and minutes
    // behind it. 90 minutes and 1.5 seconds give "PT90M1.5S".
    if (m_hours > 0 || m_minutes > 0 || m_seconds > 0) {
        text += L"T";
        if (m_hours > 0) text += StreamText(m_hours) + L"H";
        if (m_minutes > 0) text += StreamText(m_minutes) + L"M";
        if (m_seconds > 0) text += StreamText(m_seconds) + L"S";
    }
    if (text == L"P") text += L"T0S";
    return text;
}

}  // namespace KVCore
