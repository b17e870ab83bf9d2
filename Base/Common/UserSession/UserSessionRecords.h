#pragma once
// Records of the service's work with the user sessions: logged-on sessions, user processes,
// session-change events, questions with their answers, surveys and the tray-icon state.
#include <cstdint>
#include <string>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/Communication/IPCMessage.h"
#include "Base/Common/UserSession/SurveyInfo.h"

// One logged-on session, keyed by its identifier in decimal.
struct SessionInfo {
    // The user-session process is started in this session.
    std::uint64_t sessionId = 0;
    std::uint64_t number2 = 0;
    std::string text1;
    std::string text2;

    SessionInfo();
    SessionInfo(const SessionInfo&);
    SessionInfo(SessionInfo&&);
    ~SessionInfo();
    SessionInfo& operator=(const SessionInfo&);
    SessionInfo& operator=(SessionInfo&&);
    bool operator==(const SessionInfo&) const;
};

namespace Orvena::Common {

// One running user process.
struct ProcessItem {
    std::int32_t processId = 0;
    std::string processName;
    std::uint32_t number2 = 0;
    std::string text2;
    // The session the process runs in.
    std::uint32_t sessionId = 0;

    ProcessItem();
    ProcessItem(const ProcessItem&);
    ProcessItem(ProcessItem&&);
    ~ProcessItem();
    ProcessItem& operator=(const ProcessItem&);
    ProcessItem& operator=(ProcessItem&&);
    bool operator==(const ProcessItem&) const;
};

struct SessionChangeDescriptionBase {
    // Event reasons in this library's own numbering (not the Windows codes).
    enum Reason : std::uint32_t {
        ConsoleConnect = 0,
        ConsoleDisconnect = 1,
        RemoteConnect = 2,
        RemoteDisconnect = 3,
        SessionLock = 4,
        SessionLogoff = 5,
        SessionLogon = 6,
        SessionRemoteControl = 7,
        SessionUnlock = 8,
        UnknownReason = 0xFFFFFFFF,
    };
    static constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

    std::uint32_t reason = UnknownReason;
    // kNoSession when the event named no session.
    std::uint32_t sessionId = kNoSession;

    SessionChangeDescriptionBase();
    SessionChangeDescriptionBase(const SessionChangeDescriptionBase&);
    virtual ~SessionChangeDescriptionBase();
    SessionChangeDescriptionBase& operator=(const SessionChangeDescriptionBase&);
};

struct SessionChangeDescription : SessionChangeDescriptionBase {
    // From the event type and data of a session-change service control: the Windows event code
    // and the session notification record (its size, then the session id, both 32-bit), which
    // may be null.
    SessionChangeDescription(std::uint32_t eventType, const void* eventData);
    SessionChangeDescription(const SessionChangeDescription&);
    SessionChangeDescription(SessionChangeDescription&&);
    ~SessionChangeDescription() override;
    SessionChangeDescription& operator=(const SessionChangeDescription&);
    SessionChangeDescription& operator=(SessionChangeDescription&&);
};

// A question shown to the user, and the answer sent back. The last four fields are those of an
// IPCMessage.
struct QuestionDialogInfo {
    std::string message;
    std::int32_t productCode = 0;
    std::int32_t actionCode = 0;
    // "QuestionResponse" when sent.
    std::string responseName;
    // "1" accepted, "0" cancelled or failed.
    std::string responsePayload;

    QuestionDialogInfo();
    // From the question's JSON text: "message", "productCode", "actionCode". Throws
    // std::invalid_argument for text that is not such an object.
    explicit QuestionDialogInfo(const std::string& json);
    QuestionDialogInfo(const QuestionDialogInfo&);
    QuestionDialogInfo(QuestionDialogInfo&&);
    ~QuestionDialogInfo();
    QuestionDialogInfo& operator=(const QuestionDialogInfo&);
    QuestionDialogInfo& operator=(QuestionDialogInfo&&);
    bool operator==(const QuestionDialogInfo&) const;

    // The answer as the message sent to the service: the four fields copied.
    IPCMessage ToIPCMessage() const;
};

struct SurveyResponseInfo final : IRestResponse {
    std::uint8_t flag1 = 0;
    std::string text1;

    SurveyResponseInfo();
    SurveyResponseInfo(const SurveyResponseInfo&);
    SurveyResponseInfo(SurveyResponseInfo&&);
    ~SurveyResponseInfo();
    SurveyResponseInfo& operator=(const SurveyResponseInfo&);
    SurveyResponseInfo& operator=(SurveyResponseInfo&&);
    SurveyResponseInfo& operator=(const boost::property_tree::ptree& tree) override;
};

// The notification-area icon state of the tray-icon action.
struct TrayIconInfo {
    bool shown = false;
    // The sender's executable module file name.
    std::string type;
    // The icon file.
    std::string path;
    std::string name;
    std::string toolTipMessage;

    bool operator==(const TrayIconInfo&) const = default;
};

}  // namespace Orvena::Common
