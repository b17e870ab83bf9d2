#pragma once
#include <atomic>

namespace Orvena::CORE {

// The core of every run mode. Holds the process-wide started flag: a core's start-up sequence
// sets it when its step loop ends; the registration loop and the client manager read it from
// their own threads.
class CoreBase {
public:
    static bool IsStarted();

protected:
    static void SetStarted();

private:
    static std::atomic<bool> _started;
};

}  // namespace Orvena::CORE
