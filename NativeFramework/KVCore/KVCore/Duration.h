#pragma once
// A length of time as ISO 8601 duration text ("PT5M", "PT1M30S"), as the task scheduler
// takes it.
#include <cstdint>
#include <string>

namespace KVCore {

class CDuration {
public:
    // Negative minutes throw CArgumentOutOfRangeException ("minutes"), negative seconds
    // CArgumentOutOfRangeException ("seconds").
    CDuration(std::int32_t minutes, double seconds);

    // "P", the years, months and days above zero, then "T" and the hours, minutes and seconds
    // above zero; "PT0S" when all are zero. Values are not normalised: 90 minutes are "PT90M".
    std::wstring ToString() const;

private:
    std::int32_t m_years = 0;
    std::int32_t m_months = 0;
    std::int32_t m_days = 0;
    std::int32_t m_hours = 0;
    std::int32_t m_minutes = 0;
    double m_seconds = 0;
};

}  // namespace KVCore
