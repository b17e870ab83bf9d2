#pragma once
// The software-usage setting of the OYR product's configuration: which software its module
// watches and when. The agent passes it on unchanged; the names text1.. and flag1.. stand for
// members whose roles belong to the module library.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

namespace Orvena::Common {

struct SoftwareIdentificationInfo {
    std::string text1;
    std::string text2;
    std::string text3;

    SoftwareIdentificationInfo();
    SoftwareIdentificationInfo(const SoftwareIdentificationInfo&);
    virtual ~SoftwareIdentificationInfo();
    SoftwareIdentificationInfo& operator=(const SoftwareIdentificationInfo&);
    bool operator==(const SoftwareIdentificationInfo&) const;
};

struct SoftwareUsageInfo {
    // One entry per day of the week.
    std::vector<std::uint8_t> days{0, 1, 2, 3, 4, 5, 6};
    std::uint8_t flag1 = 0;
    std::uint8_t flag2 = 0;
    std::int32_t value1 = 0;
    std::uint8_t flag3 = 0;
    // Minutes; a day unless the configuration says otherwise.
    boost::optional<std::int32_t> interval = 1440;
    std::vector<SoftwareIdentificationInfo> software;

    SoftwareUsageInfo();
    SoftwareUsageInfo(const SoftwareUsageInfo&);
    virtual ~SoftwareUsageInfo();
    SoftwareUsageInfo& operator=(const SoftwareUsageInfo&);
    bool operator==(const SoftwareUsageInfo&) const;
};

}  // namespace Orvena::Common
