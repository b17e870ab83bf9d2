#pragma once
// A signed length of time in 100-ns ticks.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace KVCore {

class CTimeSpan {
public:
    static constexpr std::int64_t TicksPerMillisecond = 10'000;
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerMinute = 600'000'000;
    static constexpr std::int64_t TicksPerHour = 36'000'000'000;
    static constexpr std::int64_t TicksPerDay = 864'000'000'000;

    using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

    constexpr CTimeSpan() = default;
    constexpr explicit CTimeSpan(std::int64_t ticks) : m_ticks(ticks) {}

    static constexpr CTimeSpan FromTicks(std::int64_t ticks) { return CTimeSpan(ticks); }
    static constexpr CTimeSpan FromMilliseconds(std::int64_t milliseconds) {
        return CTimeSpan(milliseconds * TicksPerMillisecond);
    }
    static constexpr CTimeSpan FromSeconds(std::int64_t seconds) { return CTimeSpan(seconds * TicksPerSecond); }
    static constexpr CTimeSpan FromMinutes(std::int32_t minutes) {
        return CTimeSpan(static_cast<std::int64_t>(minutes) * TicksPerMinute);
    }
    // The span that stands for waiting without a limit (-1 ms, which is INFINITE as a
    // millisecond count).
    static constexpr CTimeSpan Infinite() { return CTimeSpan(-TicksPerMillisecond); }

    // "[-][d.]hh:mm[:ss[.fffffff]]" or "[-]d". Every error is CArgumentException ("value"); a
    // null text is CArgumentNullException ("value").
    static CTimeSpan Parse(const wchar_t* text);
    static CTimeSpan Parse(const std::wstring& text) { return Parse(text.c_str()); }

    constexpr std::int64_t GetTicks() const { return m_ticks; }
    constexpr bool IsInfinite() const { return m_ticks == Infinite().m_ticks; }
    constexpr std::int64_t GetTotalMilliseconds() const { return m_ticks / TicksPerMillisecond; }
    constexpr Duration ToDuration() const { return Duration(m_ticks); }

    constexpr CTimeSpan operator-() const { return CTimeSpan(-m_ticks); }
    constexpr CTimeSpan operator+(CTimeSpan other) const { return CTimeSpan(m_ticks + other.m_ticks); }
    constexpr CTimeSpan operator-(CTimeSpan other) const { return CTimeSpan(m_ticks - other.m_ticks); }
    constexpr auto operator<=>(const CTimeSpan&) const = default;

private:
    std::int64_t m_ticks = 0;
};

}  // namespace KVCore
