#pragma once
// The agent's local HTTP endpoint for tasks: POST "/task" on the agent port, authorised by the
// agent's GUID as bearer token, runs the task at once on the module of its product code and
// answers with the TaskResponse as JSON. A task with a valid schedule is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Base/Common/Communication/TaskResponse.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/CommunicationSystem/Service/TaskExecutor.h"
#include "CORE/ModuleSystem/IModuleValidator.h"
#include "Platform/AgentCommon/HttpServerController.h"

namespace Orvena::CORE {

class AdministrationRest {
public:
    // Reads the agent GUID; an expired identification system throws std::bad_weak_ptr.
    AdministrationRest(std::uint16_t port, std::weak_ptr<Common::IActionSystem> actionSystem,
                       std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                       std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    AdministrationRest(const AdministrationRest&) = delete;
    AdministrationRest& operator=(const AdministrationRest&) = delete;

    // Opens the HTTP server on the port; a running service stays as it is. A port that cannot
    // be bound is logged and leaves the service stopped.
    void Start();
    // Closes the HTTP server.
    void Stop();
    bool IsRunning() const { return _httpServer != nullptr; }
    // The port the server listens on; 0 while stopped.
    std::uint16_t ListeningPort() const { return _httpServer ? _httpServer->Port() : 0; }

    void Post(const Common::IO::HTTP::HttpRequest& request, Common::IO::HTTP::HttpResponse& response,
              const std::vector<Common::IO::HTTP::PathParameter>& pathParameters);
    bool IsAuthorized(const Common::IO::HTTP::HttpRequest& request) const;
    void PerformTask(const Common::TaskRequest& task, Common::TaskResponse& response) const;

private:
    std::weak_ptr<Common::IActionSystem> _actionSystem;
    std::weak_ptr<IModuleValidator> _moduleValidator;
    std::weak_ptr<Common::IModule> _coreModule;
    std::weak_ptr<Common::IIdentificationSystem> _identificationSystem;
    std::string _agentGuid;
    std::unique_ptr<Common::IO::HTTP::HttpServerController> _httpServer;
    std::uint16_t _port;
    TaskExecutor _executor;
};

}  // namespace Orvena::CORE
