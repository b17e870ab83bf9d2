#pragma once
// Tells whether a communication node site is alive, by fetching its test page. It shares the
// process-wide HTTP mutex with the client manager, so a test is spaced like any node exchange.
#include <memory>
#include <string>

namespace Orvena::Common {
struct TimedMutexInfo;
}

namespace Orvena::CORE {

class ConserverTester {
public:
    ConserverTester();

    // True when the site's "CommunicationNodeV2/Test" answers with a 2xx status and any body.
    bool Test(const std::string& site);

private:
    std::shared_ptr<Common::TimedMutexInfo> _httpMutex;
};

}  // namespace Orvena::CORE
