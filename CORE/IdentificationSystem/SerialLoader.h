#pragma once
// Where the hardware serials come from when the SMBIOS table cannot be used.
#include <memory>
#include <string>

namespace Orvena::CORE {

class ISerialLoader {
public:
    virtual std::string GetProcessorSerial() = 0;
    virtual std::string GetChassisSerial() = 0;
    virtual std::string GetSystemSerial() = 0;
    virtual std::string GetBaseBoardSerial() = 0;
    virtual ~ISerialLoader();
};

// The Windows source has no second way to the serials: each getter warns and gives empty text.
class SerialLoaderWindows final : public ISerialLoader {
public:
    std::string GetProcessorSerial() override;
    std::string GetChassisSerial() override;
    std::string GetSystemSerial() override;
    std::string GetBaseBoardSerial() override;
};

std::unique_ptr<ISerialLoader> CreateSerialLoader();

}  // namespace Orvena::CORE
