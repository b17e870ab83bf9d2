/*
 * Holds the out-of-line special members of the message type and the communication interfaces, so
 * code that uses these types links against the definitions here. Apart from two IPCMessage members
 * written by hand, they are defaulted and work member by member.
 */
#include "Base/Common/Communication/ICommunicationSystem.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

namespace Orvena::Common {

IPCMessage::IPCMessage() = default;
// The strings arrive by value and are moved into place, so a caller that passes temporaries or
// moved strings pays for no copy of the text.
IPCMessage::IPCMessage(std::int32_t productCode, std::int32_t actionCode, std::string name, std::string payload)
    : productCode(productCode), actionCode(actionCode), name(std::move(name)), payload(std::move(payload)) {}
IPCMessage::IPCMessage(const IPCMessage&) = default;
IPCMessage::IPCMessage(IPCMessage&&) = default;
IPCMessage::~IPCMessage() = default;
IPCMessage& IPCMessage::operator=(const IPCMessage&) = default;
// The two codes are copied, so the source keeps them; its strings stay valid, but their content is
// unspecified afterwards.
IPCMessage& IPCMessage::operator=(IPCMessage&& other) {
    // Moving a string onto itself may leave it with unspecified content, so self-assignment skips
    // the transfer and keeps the message intact.
    if (this != &other) {
        productCode = other.productCode;
        actionCode = other.actionCode;
        name = std::move(other.name);
        payload = std::move(other.payload);
    }
    return *this;
}
bool IPCMessage::operator==(const IPCMessage&) const = default;

IFileProvider::IFileProvider() = default;
IFileProvider::IFileProvider(const IFileProvider&) = default;
IFileProvider::~IFileProvider() = default;
IFileProvider& IFileProvider::operator=(const IFileProvider&) = default;

ICommunicationIPC::ICommunicationIPC() = default;
ICommunicationIPC::ICommunicationIPC(const ICommunicationIPC&) = default;
ICommunicationIPC::~ICommunicationIPC() = default;
ICommunicationIPC& ICommunicationIPC::operator=(const ICommunicationIPC&) = default;

ICommunicationSystem::ICommunicationSystem() = default;
ICommunicationSystem::ICommunicationSystem(const ICommunicationSystem&) = default;
ICommunicationSystem::~ICommunicationSystem() = default;
ICommunicationSystem& ICommunicationSystem::operator=(const ICommunicationSystem&) = default;

namespace IO {

IServerMessageProcessor::IServerMessageProcessor() = default;
IServerMessageProcessor::IServerMessageProcessor(const IServerMessageProcessor&) = default;
IServerMessageProcessor::IServerMessageProcessor(IServerMessageProcessor&&) = default;
IServerMessageProcessor& IServerMessageProcessor::operator=(const IServerMessageProcessor&) = default;
IServerMessageProcessor& IServerMessageProcessor::operator=(IServerMessageProcessor&&) = default;
IServerMessageProcessor::~IServerMessageProcessor() = default;

}  // namespace IO

}  // namespace Orvena::Common
