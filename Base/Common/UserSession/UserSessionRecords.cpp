/*
 * Implements the copying, moving and comparing of the user-session records, and builds three of
 * them from outside data. A Windows session event becomes a reason and a session id, a JSON text
 * becomes a question, and a property tree becomes a survey response. Values out of range are
 * refused with std::invalid_argument, whereas an unknown event code becomes a reason of its own.
 * An answered question leaves as an IPCMessage.
 */
#include "Base/Common/UserSession/UserSessionRecords.h"
#include "Platform/AgentCommon/BoundedJson.h"
#include "Platform/AgentCommon/JsonLimits.h"

#include <cstring>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

SessionInfo::SessionInfo() = default;
SessionInfo::SessionInfo(const SessionInfo&) = default;
SessionInfo::SessionInfo(SessionInfo&&) = default;
SessionInfo::~SessionInfo() = default;
SessionInfo& SessionInfo::operator=(const SessionInfo&) = default;
// Takes over the texts and copies the numbers, so the source keeps its numbers while its texts are
// left valid but unspecified. A field added to the record must be added here too, or a move
// assignment would silently skip it.
SessionInfo& SessionInfo::operator=(SessionInfo&& other) {
    if (this != &other) {
        sessionId = other.sessionId;
        number2 = other.number2;
        text1 = std::move(other.text1);
        text2 = std::move(other.text2);
    }
    return *this;
}
bool SessionInfo::operator==(const SessionInfo&) const = default;

namespace Orvena::Common {

ProcessItem::ProcessItem() = default;
ProcessItem::ProcessItem(const ProcessItem&) = default;
ProcessItem::ProcessItem(ProcessItem&&) = default;
ProcessItem::~ProcessItem() = default;
ProcessItem& ProcessItem::operator=(const ProcessItem&) = default;
ProcessItem& ProcessItem::operator=(ProcessItem&& other) {
    // The guard keeps a self-move from moving processName and text2 onto themselves, which may
    // lose their contents.
    if (this != &other) {
        processId = other.processId;
        processName = std::move(other.processName);
        number2 = other.number2;
        text2 = std::move(other.text2);
        sessionId = other.sessionId;
    }
    return *this;
}
bool ProcessItem::operator==(const ProcessItem&) const = default;

SessionChangeDescriptionBase::SessionChangeDescriptionBase() = default;
SessionChangeDescriptionBase::SessionChangeDescriptionBase(const SessionChangeDescriptionBase&) = default;
SessionChangeDescriptionBase::~SessionChangeDescriptionBase() = default;
SessionChangeDescriptionBase& SessionChangeDescriptionBase::operator=(const SessionChangeDescriptionBase&) = default;

namespace {

// The Windows session-change event codes (WTS_CONSOLE_CONNECT 1 .. WTS_SESSION_REMOTE_CONTROL 9)
// in this library's numbering.
std::uint32_t ReasonOf(std::uint32_t eventType) {
    // The two numberings differ in more than an offset, so each code is mapped by hand. Windows
    // code 5 (logon) becomes 6, code 6 (logoff) becomes 5 and code 7 (lock) becomes 4, while code
    // 8 (unlock) stays 8.
    switch (eventType) {
    case 1: return SessionChangeDescriptionBase::ConsoleConnect;
    case 2: return SessionChangeDescriptionBase::ConsoleDisconnect;
    case 3: return SessionChangeDescriptionBase::RemoteConnect;
    case 4: return SessionChangeDescriptionBase::RemoteDisconnect;
    case 5: return SessionChangeDescriptionBase::SessionLogon;
    case 6: return SessionChangeDescriptionBase::SessionLogoff;
    case 7: return SessionChangeDescriptionBase::SessionLock;
    case 8: return SessionChangeDescriptionBase::SessionUnlock;
    case 9: return SessionChangeDescriptionBase::SessionRemoteControl;
    default: return SessionChangeDescriptionBase::UnknownReason;
    }
}

}  // namespace

SessionChangeDescription::SessionChangeDescription(std::uint32_t eventType, const void* eventData) {
    reason = ReasonOf(eventType);
    // With null data the session id keeps its default, kNoSession. Otherwise eventData must point
    // to at least 8 readable bytes; they are copied out with memcpy, so the pointer needs no
    // particular alignment. The first word, the record's size, is not checked.
    if (eventData != nullptr) {
        std::uint32_t notification[2];
        std::memcpy(notification, eventData, sizeof(notification));
        sessionId = notification[1];
    }
}
SessionChangeDescription::SessionChangeDescription(const SessionChangeDescription&) = default;
SessionChangeDescription::SessionChangeDescription(SessionChangeDescription&&) = default;
SessionChangeDescription::~SessionChangeDescription() = default;
SessionChangeDescription& SessionChangeDescription::operator=(const SessionChangeDescription&) = default;
// The base declares its copy operations and no move operations, so moving this type copies both
// numbers and the source keeps them.
SessionChangeDescription& SessionChangeDescription::operator=(SessionChangeDescription&&) = default;

QuestionDialogInfo::QuestionDialogInfo() = default;

QuestionDialogInfo::QuestionDialogInfo(const std::string& json) {
    nlohmann::json question;
    try {
        // The text comes from a module's request, through the service: held to what a question
        // holds before it is parsed.
        question = Common::ParseBoundedJson(json, Common::JsonLimits::kQuestion);
    } catch (const std::exception& error) {
        throw std::invalid_argument(std::string("Invalid question: ") + error.what());
    }
    // An array or a bare number is valid JSON and gets past the parser, so it is turned away here
    // before the fields are looked up by name.
    if (!question.is_object()) throw std::invalid_argument("Invalid question: not an object");
    try {
        // A missing key yields the default, here an empty text. A key holding the wrong type makes
        // the JSON library throw, and the handler below turns that into std::invalid_argument.
        message = question.value("message", std::string());
        // Reads the number with 64 bits before narrowing it, so 2147483648 is refused instead of
        // wrapping to -2147483648. The exception thrown here is not a JSON one, so it passes the
        // handler below and keeps its own message.
        const auto code = [&question](const char* key) {
            const auto number = question.value(key, std::int64_t{0});
            if (number < INT32_MIN || number > INT32_MAX) {
                throw std::invalid_argument(std::string("Invalid question: \"") + key + "\" is out of range");
            }
            return static_cast<std::int32_t>(number);
        };
        productCode = code("productCode");
        actionCode = code("actionCode");
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(std::string("Invalid question: ") + error.what());
    }
}

QuestionDialogInfo::QuestionDialogInfo(const QuestionDialogInfo&) = default;
QuestionDialogInfo::QuestionDialogInfo(QuestionDialogInfo&&) = default;
QuestionDialogInfo::~QuestionDialogInfo() = default;
QuestionDialogInfo& QuestionDialogInfo::operator=(const QuestionDialogInfo&) = default;
QuestionDialogInfo& QuestionDialogInfo::operator=(QuestionDialogInfo&& other) {
    if (this != &other) {
        message = std::move(other.message);
        productCode = other.productCode;
        actionCode = other.actionCode;
        responseName = std::move(other.responseName);
        responsePayload = std::move(other.responsePayload);
    }
    return *this;
}
bool QuestionDialogInfo::operator==(const QuestionDialogInfo&) const = default;

IPCMessage QuestionDialogInfo::ToIPCMessage() const {
    // The question's own text is left out. After the JSON constructor the response name and
    // payload are still empty, so they must be filled in before this call.
    return IPCMessage(productCode, actionCode, responseName, responsePayload);
}

SurveyResponseInfo::SurveyResponseInfo() = default;
SurveyResponseInfo::SurveyResponseInfo(const SurveyResponseInfo&) = default;
SurveyResponseInfo::SurveyResponseInfo(SurveyResponseInfo&&) = default;
SurveyResponseInfo::~SurveyResponseInfo() = default;
SurveyResponseInfo& SurveyResponseInfo::operator=(const SurveyResponseInfo&) = default;
SurveyResponseInfo& SurveyResponseInfo::operator=(SurveyResponseInfo&& other) {
    if (this != &other) {
        flag1 = other.flag1;
        text1 = std::move(other.text1);
    }
    return *this;
}

SurveyResponseInfo& SurveyResponseInfo::operator=(const boost::property_tree::ptree& tree) {
    // Read with 32 bits so that 256 reaches the range check; a missing flag counts as 0. The check
    // comes before both assignments, so a refused tree leaves the record as it was.
    const auto flag = tree.get<std::uint32_t>("flag1", 0);
    if (flag > 255) throw std::invalid_argument("Invalid survey response: \"flag1\" is out of range");
    text1 = tree.get<std::string>("text1", "");
    flag1 = static_cast<std::uint8_t>(flag);
    return *this;
}

}  // namespace Orvena::Common
