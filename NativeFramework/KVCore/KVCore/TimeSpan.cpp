#include "NativeFramework/KVCore/KVCore/TimeSpan.h"

#include <vector>

#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore {
namespace {

// The most days a span can hold in its 64-bit ticks, kept as the accepted limit.
constexpr std::int32_t kMaxDays = 10'675'119;

}  // namespace

CTimeSpan CTimeSpan::Parse(const wchar_t* text) {
    if (text == nullptr) KV_THROW(CArgumentNullException, L"value", nullptr);
    if (*text == L'\0') KV_THROW(CArgumentException, L"value", nullptr);
    std::wstring rest = CString::Trim(text, L" \t\n\r");
    if (rest.empty()) KV_THROW(CArgumentException, L"value", L"Cannot be empty or whitespace");
    const bool negative = rest.front() == L'-';
    if (negative) rest.erase(0, 1);

    const std::vector<std::wstring> parts = CString::Split(rest, L":");
    if (parts.size() >= 4) KV_THROW(CArgumentException, L"value", L"Invalid format");
    std::int64_t days = 0, hours = 0, minutes = 0, seconds = 0, fraction = 0;
    if (parts.size() == 1) {
        days = CConvert::ToInt32(parts[0]);
        if (days < 0 || days > kMaxDays) KV_THROW(CArgumentException, L"value", L"Day out of range");
    } else {
        const std::vector<std::wstring> first = CString::Split(parts[0], L".");
        if (first.size() >= 3) KV_THROW(CArgumentException, L"value", L"Invalid format");
        if (first.size() == 2) {
            days = CConvert::ToInt32(first[0]);
            if (days < 0 || days > kMaxDays) KV_THROW(CArgumentException, L"value", L"Day out of range");
        }
        hours = CConvert::ToInt32(first.back());
        if (hours < 0 || hours > 23) KV_THROW(CArgumentException, L"value", L"Hour out of range");
        minutes = CConvert::ToInt32(parts[1]);
        if (minutes < 0 || minutes > 59) KV_THROW(CArgumentException, L"value", L"Minutes out of range");
        if (parts.size() == 3) {
            const std::vector<std::wstring> third = CString::Split(parts[2], L".");
            if (third.size() >= 3) KV_THROW(CArgumentException, L"value", L"Invalid format");
            seconds = CConvert::ToInt32(third[0]);
            if (seconds < 0 || seconds > 59) KV_THROW(CArgumentException, L"value", L"Seconds out of range");
            if (third.size() == 2) {
                if (third[1].size() > 7) KV_THROW(CArgumentException, L"value", L"Fractional seconds overflow");
                fraction = CConvert::ToInt32(third[1]);
                for (std::size_t i = third[1].size(); i < 7; ++i) fraction *= 10;
            }
        }
    }
    const std::int64_t ticks =
        (days * 24 + hours) * TicksPerHour + minutes * TicksPerMinute + seconds * TicksPerSecond + fraction;
    return CTimeSpan(negative ? -ticks : ticks);
}

}  // namespace KVCore
