#pragma once
// Actions of a user-session process: what the service asks of the logged-on user (a message, a
// remote-control consent, a question, a survey) and the configuration it hands down. Handlers
// run on the action system's threads; every dialog runs later on the GUI thread, and answers
// go back to the service as inter-process messages, never as the action's result.
#include <cstdint>
#include <memory>

#include "Base/Common/Communication/ICommunicationSystem.h"
#include "CORE/Actions/CoreActionsBase.h"

namespace Orvena::CORE {

class MainFrame;

class UserActions : public CoreActionsBase {
public:
    static constexpr std::uint32_t kShowMessageAction = 32016;
    static constexpr std::uint32_t kShowAuthorizationAction = 32017;
    static constexpr std::uint32_t kAuthorizationResponseAction = 32018;
    static constexpr std::uint32_t kUpdateConfigurationAction = 32024;
    static constexpr std::uint32_t kShowSurveyAction = 32025;
    static constexpr std::uint32_t kShowQuestionAction = 32026;
    // The product that receives the consent answer.
    static constexpr std::int32_t kAuthorizationResponseProduct = 30;
    // The session id a user process addresses the service with.
    static constexpr std::uint64_t kToService = 0xFFFFFFFFFFFFFFFFull;

    // `actions` is the core module's table, which receives the handlers of this class. Answers
    // go through the communication system.
    UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager);
    // The same with the answers going through `answers` instead (tests stand there for the
    // service).
    UserActions(
        std::weak_ptr<Common::ModuleDependencies> moduleDependencies,
        std::shared_ptr<CommunicationSystem> communicationSystem,
        Common::ActionHandlers& actions,
        Common::ActionGetter actionGetter,
        std::weak_ptr<IConfigurationManager> configurationManager,
        std::weak_ptr<Common::ICommunicationIPC> answers);
    ~UserActions() override;

    // Sends the consent answer ("1" or "0") to the service.
    void SendAuthorizationResponse(bool accepted);

private:
    Common::ActionResponse ShowMessage(Common::ActionParameters& parameters);
    Common::ActionResponse ShowAuthorizationMessage(Common::ActionParameters& parameters);
    Common::ActionResponse UpdateConfigurationIPC(Common::ActionParameters& parameters);
    Common::ActionResponse ShowSurveyCompletionMessage(Common::ActionParameters& parameters);
    Common::ActionResponse ShowQuestionMessage(Common::ActionParameters& parameters);
    void TryInitMainFrame();

    std::weak_ptr<Common::ModuleDependencies> _moduleDependencies;
    std::weak_ptr<Common::ICommunicationIPC> _answers;
    // Shared with the queued closures only weakly: a closure that runs after this object is
    // gone shows its dialog without a parent.
    std::shared_ptr<MainFrame> _mainFrame;
};

}  // namespace Orvena::CORE
