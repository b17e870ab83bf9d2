#pragma once
// Three one-byte survey settings; the agent neither fills nor reads them, it only carries them
// inside the agent configuration.
#include <cstdint>

namespace Orvena::Common {

struct SurveyInfo {
    std::uint8_t flag1 = 0;
    std::uint8_t flag2 = 0;
    std::uint8_t flag3 = 0;

    SurveyInfo();
    SurveyInfo(const SurveyInfo&) = default;
    SurveyInfo& operator=(const SurveyInfo&) = default;
    bool operator==(const SurveyInfo&) const = default;
};

}  // namespace Orvena::Common
