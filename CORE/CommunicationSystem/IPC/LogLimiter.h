#pragma once
// Lets a log line through once per interval for each cause. What other accounts write to the
// channel must not be able to fill the service's log: a refused record is logged when its
// cause is first seen, and again at most once a minute.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace Orvena::CORE {

class LogLimiter {
public:
    explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
    // True when a line for `cause` may be written now.
    bool Allow(const std::string& cause);

private:
    const std::chrono::steady_clock::duration _interval;
    std::mutex _mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> _last;
};

}  // namespace Orvena::CORE
