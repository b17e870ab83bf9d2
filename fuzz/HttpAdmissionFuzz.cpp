// The HTTP server's door against an adversary whose every choice is the input's next byte (what
// arrives, from where, which strand turns next; Platform/AgentCommon/tests/HttpAdmissionAdversary.h),
// the same generator as the admission's randomized test. Any broken promise of the door aborts with
// what broke. The first byte picks the door's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/AgentCommon/tests/HttpAdmissionAdversary.h"

// Events an input drives at most: enough to fill either door many times over (bursts included).
constexpr std::size_t kEventsMost = 300;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Orvena::Common::IO::HTTP::HttpAdmission;
    if (size < 2) return 0;
    HttpAdmission::Limits limits = data[0] % 2 == 0 ? HttpAdmission::Limits{4, 2, 1, 1} : HttpAdmission::Limits{12, 4, 3, 2};
    // Two threads take from the backlog, as in the server.
    limits.takers = 2;
    std::size_t at = 1;
    Orvena::Common::IO::HTTP::Testing::AdmissionAdversary adversary(limits, [&](std::size_t n) -> std::size_t {
        if (at >= size) return 0;
        return data[at++] % n;
    });
    // About one event for each two or three bytes, until the input is spent or kEventsMost: a few
    // hundred events an input, so that the fuzzer tries thousands of inputs a second.
    const std::string failure = adversary.Run(kEventsMost, [&] { return at < size; });
    if (!failure.empty()) {
        std::fprintf(stderr, "HTTP admission: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
