/*
 * Shows the service's dialogs in the user's session and sends the user's answers back. A dialog
 * handler reads its parameters on the calling thread, queues the dialog for the GUI thread and
 * returns an empty response without waiting for the user. An answer follows later as a separate
 * inter-process message through the `_answers` channel. Queued work holds the frame and the
 * channel as weak pointers and never captures `this`, so it can still run after this object is
 * gone. The configuration update needs no dialog and does its work before it returns.
 */
#include "CORE/Actions/User/UserActions.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "Base/Common/UserSession/UserSessionRecords.h"
#include "CORE/Business/IConfigurationManager.h"
#include "CORE/Business/User/GUI/DialogRequests.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "Platform/AgentCommon/Browser.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE {

namespace {

const std::string kUrlParameter = "Url";
const std::string kQuestionParameter = "QuestionMessage";
const std::string kAuthorizationResponseName = "authorizationResponse";
const std::string kQuestionResponseName = "QuestionResponse";

// The weak pointer shares the communication system's ownership record without keeping it alive. A
// null communication system gives an empty channel, on which SendToService sends nothing and
// returns false.
std::weak_ptr<Common::ICommunicationIPC> ChannelOf(const std::shared_ptr<CommunicationSystem>& communicationSystem) {
    return std::static_pointer_cast<Common::ICommunicationIPC>(communicationSystem);
}

// Runs on the GUI thread: nothing may escape into the event loop, and a communication system
// already gone (only while the process ends) means nothing is sent.
bool SendToService(const std::weak_ptr<Common::ICommunicationIPC>& channel, Common::IPCMessage message) {
    // The locked pointer keeps the communication system alive until the send has returned.
    const auto communication = channel.lock();
    if (!communication) return false;
    if (!communication->IPCSendMessage(message, UserActions::kToService)) {
        LOG_ERR("Unable to send IPC response to service");
        return false;
    }
    return true;
}

// A free function, so that queued work can answer without a UserActions object. The send result is
// dropped because SendToService already logs a failed send.
void SendAuthorization(const std::weak_ptr<Common::ICommunicationIPC>& channel, bool accepted) {
    SendToService(channel, Common::IPCMessage(UserActions::kAuthorizationResponseProduct,
                                              static_cast<std::int32_t>(UserActions::kAuthorizationResponseAction),
                                              kAuthorizationResponseName, accepted ? "1" : "0"));
}

// Queues `work` for the GUI thread, where any exception it throws ends in the log.
void OnGuiThread(std::function<void()> work) {
    // `work` is moved into the queued function, which then owns everything it captured; the
    // caller's locals may be gone by the time it runs.
    const bool queued = CallAfterOnGuiThread([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            LOG_ERR(std::string("User dialog failed: ") + error.what());
        } catch (...) {
            LOG_ERR("User dialog failed");
        }
    });
    // The caller is not told that the work was not queued; the log line is the only trace.
    if (!queued) LOG_ERR("No graphical application to show the dialog on");
}

// Logs what the user did with a consent or question dialog; true when accepted. A dialog ended
// any other way counts as refused.
bool AcceptedByUser(int result, const char* failure) {
    if (result == kDialogAccepted) {
        LOG_INF("The user has accepted the dialog response");
        return true;
    }
    if (result == kDialogCancelled) {
        LOG_INF("The user has cancelled the dialog response");
    } else {
        // A cancelled and a failed dialog differ only in the log. Both return false, which the
        // callers send as "0".
        LOG_ERR(failure);
    }
    return false;
}

}  // namespace

// `communicationSystem` is passed on as a copy, not moved, because ChannelOf reads it in the same
// argument list. The order in which arguments are evaluated is not fixed, so a move could leave
// ChannelOf with a null pointer.
UserActions::UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager)
    : UserActions(std::move(moduleDependencies), communicationSystem, actions, std::move(actionGetter),
                  std::move(configurationManager), ChannelOf(communicationSystem)) {}

// The separate `answers` channel lets replies go through something other than the communication
// system. The base class is initialised before the members, so `moduleDependencies` is copied for
// the base and only then moved into the member; moving it earlier would leave the member empty.
UserActions::UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager,
        std::weak_ptr<Common::ICommunicationIPC> answers)
    : CoreActionsBase(moduleDependencies, std::move(communicationSystem), std::move(actionGetter),
                      std::move(configurationManager)),
      _moduleDependencies(std::move(moduleDependencies)),
      _answers(std::move(answers)) {
    LOG_ENTER(Common::Logger::Detail);
    // All entries capture a bare `this`, so the table must not call them after this object is
    // destroyed. Only the work they queue is independent of it.
    actions[kShowMessageAction] = [this](Common::ActionParameters& parameters) { return ShowMessage(parameters); };
    actions[kShowAuthorizationAction] = [this](Common::ActionParameters& parameters) {
        return ShowAuthorizationMessage(parameters);
    };
    actions[kUpdateConfigurationAction] = [this](Common::ActionParameters& parameters) {
        return UpdateConfigurationIPC(parameters);
    };
    actions[kShowSurveyAction] = [this](Common::ActionParameters& parameters) {
        return ShowSurveyCompletionMessage(parameters);
    };
    actions[kShowQuestionAction] = [this](Common::ActionParameters& parameters) {
        return ShowQuestionMessage(parameters);
    };
    TryInitMainFrame();
    LOG_INF("Created");
}

UserActions::~UserActions() { LOG_EXIT(Common::Logger::Detail); }

// A failure here does not stop the construction: `_mainFrame` stays null, the handlers remain
// registered, and the dialogs are called with a null parent.
void UserActions::TryInitMainFrame() {
    try {
        _mainFrame = std::make_shared<MainFrame>();
    } catch (const std::exception& error) {
        LOG_ERR(error.what());
    } catch (...) {
        LOG_ERR("Could not init mainframe");
    }
}

void UserActions::SendAuthorizationResponse(bool accepted) { SendAuthorization(_answers, accepted); }

Common::ActionResponse UserActions::ShowMessage(Common::ActionParameters& parameters) {
    LOG_DBG("About to show new modal");
    const wxString text = Common::WxStringFromStdString(Common::ToUtf8(parameters.GetValue<wxString>(Common::MessageParameter)));
    LOG_DBG(boost::format("Modal text message = %s") % Common::ToUtf8(text));
    // The text is captured as its own std::wstring, since `text` is gone when the dialog opens.
    // The weak pointer keeps a waiting dialog from prolonging the frame's life; if the frame has
    // gone, lock() gives null and the dialog is called without a parent.
    OnGuiThread([frame = std::weak_ptr<MainFrame>(_mainFrame), message = text.ToStdWstring()] {
        const auto parent = frame.lock();
        ShowMessageDialog(parent.get(), message);
    });
    return Common::ActionResponse();
}

Common::ActionResponse UserActions::ShowAuthorizationMessage(Common::ActionParameters& /*parameters*/) {
    // `_answers` is copied into the work instead of calling SendAuthorizationResponse, which would
    // need `this` to be alive when the user finally decides.
    OnGuiThread([frame = std::weak_ptr<MainFrame>(_mainFrame), answers = _answers] {
        const auto parent = frame.lock();
        const bool accepted =
            AcceptedByUser(ShowRemoteControlDialog(parent.get()), "Error in autorization dialog response");
        // Any result the dialog returns produces a message: "1" for accepted, "0" for cancelled or
        // an error code.
        SendAuthorization(answers, accepted);
    });
    return Common::ActionResponse();
}

Common::ActionResponse UserActions::UpdateConfigurationIPC(Common::ActionParameters& parameters) {
    if (!parameters.Exist(Common::CONFIGURATION_PARAMETER_NAME)) {
        LOG_ERR("Parameter CONFIGURATION_PARAMETER_NAME does not exist");
        return Common::ActionResponse();
    }
    // Gone only while the process ends: the action system reports the exception.
    const std::shared_ptr<IConfigurationManager> configurationManager(_configurationManager);
    // Has to run before the profile is read back below, which otherwise would still be the
    // previous one. If it throws, the shared dependencies keep their old configuration.
    configurationManager->Update(Common::ToUtf8(parameters.GetValue<wxString>(Common::CONFIGURATION_PARAMETER_NAME)));
    if (const auto dependencies = _moduleDependencies.lock()) {
        // Written into the shared dependencies object, so whoever holds the same object finds the
        // new profile there. When that object has expired, the manager has been updated all the
        // same.
        dependencies->configuration = configurationManager->GetAgentConfiguration();
        LOG_WRN("Profile updated on dependencies");
    } else {
        LOG_WRN("Dependencies expired");
    }
    return Common::ActionResponse();
}

Common::ActionResponse UserActions::ShowSurveyCompletionMessage(Common::ActionParameters& parameters) {
    if (!parameters.Exist(kUrlParameter)) {
        LOG_WRN("PARAMETER_URL_EVENT does not exist on parameters");
        return Common::ActionResponse();
    }
    const wxString url = parameters.GetValue<wxString>(kUrlParameter);
    LOG_INF(boost::format("Trying to show dialog with url %1%") % Common::ToUtf8(url));
    // The answers channel is not captured because nothing is reported to the service: accepting
    // only opens the browser. That is also why the result is handled here and not by
    // AcceptedByUser.
    OnGuiThread([frame = std::weak_ptr<MainFrame>(_mainFrame), address = Common::ToUtf8(url)] {
        const auto parent = frame.lock();
        const int result = ShowSurveyDialog(parent.get());
        if (result == kDialogAccepted) {
            LOG_INF("The user has accepted the survey dialog");
            // The address comes from outside: the opener refuses anything but http and https.
            Common::OpenBrowserOnUrl(address);
        } else if (result == kDialogCancelled) {
            LOG_INF("The user has cancelled the survey dialog");
        } else {
            LOG_ERR("Error in survey dialog response");
        }
    });
    return Common::ActionResponse();
}

Common::ActionResponse UserActions::ShowQuestionMessage(Common::ActionParameters& parameters) {
    if (!parameters.Exist(kQuestionParameter)) {
        LOG_ERR("No parameter PARAMETER_QUESTION_MESSAGE on IPC message");
        return Common::ActionResponse();
    }
    // The parameter carries Base64 text around JSON. Decoding it and building the question happen
    // on the calling thread, so an exception from either reaches the caller and no dialog is
    // queued.
    const std::string json = Common::Base64Decode(Common::ToUtf8(parameters.GetValue<wxString>(kQuestionParameter)));
    // Only an excerpt goes to the log, as the question text comes from outside and its length is
    // not limited here.
    LOG_DBG(boost::format("Show question: %1%") % Common::LogSanitizer::Excerpt(json));
    Common::QuestionDialogInfo question(json);
    // The lambda owns a copy of the question, and `mutable` lets it write the answer into that
    // copy; the handler's own `question` is gone by then.
    OnGuiThread([frame = std::weak_ptr<MainFrame>(_mainFrame), answers = _answers, question]() mutable {
        const auto parent = frame.lock();
        const bool accepted = AcceptedByUser(ShowQuestionDialog(parent.get()), "Error in message dialog response");
        // The answer is filled into the question object itself, which then builds the message: an
        // accepted dialog sends "QuestionResponse" with "1", any other result with "0". Both
        // fields must be set before ToIPCMessage is called.
        question.responseName = kQuestionResponseName;
        question.responsePayload = accepted ? "1" : "0";
        SendToService(answers, question.ToIPCMessage());
    });
    return Common::ActionResponse();
}

}  // namespace Orvena::CORE
