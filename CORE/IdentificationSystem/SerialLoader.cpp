/*
 * Callers obtain a loader from CreateSerialLoader and own it alone. An empty string, not an
 * exception or an error code, is how a getter tells them that there is no serial.
 */
#include "CORE/IdentificationSystem/SerialLoader.h"

#include "Base/Common/LogMessage.h"

namespace Orvena::CORE {

ISerialLoader::~ISerialLoader() = default;

std::string SerialLoaderWindows::GetProcessorSerial() {
    LOG_WRN("Windows not implemented");
    return {};
}

std::string SerialLoaderWindows::GetChassisSerial() {
    LOG_WRN("Windows not implemented");
    return {};
}

std::string SerialLoaderWindows::GetSystemSerial() {
    LOG_WRN("Windows not implemented");
    return {};
}

std::string SerialLoaderWindows::GetBaseBoardSerial() {
    LOG_WRN("Windows not implemented");
    return {};
}

std::unique_ptr<ISerialLoader> CreateSerialLoader() { return std::make_unique<SerialLoaderWindows>(); }

}  // namespace Orvena::CORE
