#pragma once
// The agent's local HTTP endpoint for tasks: POST "/task" on the agent port, authorised by the
// agent's GUID as bearer token, runs the task at once on the module of its product code and
// answers with the TaskResponse as JSON. A task with a valid schedule is refused.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/ActionSystem/TaskRequest.h"
#include "Base/Common/Communication/TaskResponse.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/CommunicationSystem/Service/TaskExecutor.h"
#include "CORE/ModuleSystem/IModuleValidator.h"
#include "Platform/AgentCommon/Http/HttpServerController.h"

namespace Orvena::CORE {

class AdministrationRest {
public:
    // Reads the agent GUID; an expired identification system throws std::bad_weak_ptr.
    AdministrationRest(std::uint16_t port, std::weak_ptr<Common::IActionSystem> actionSystem,
                       std::weak_ptr<IModuleValidator> moduleValidator, std::weak_ptr<Common::IModule> coreModule,
                       std::weak_ptr<Common::IIdentificationSystem> identificationSystem);
    // Ends the tries to bind the port; the HTTP server is destroyed without being stopped first.
    ~AdministrationRest();
    AdministrationRest(const AdministrationRest&) = delete;
    AdministrationRest& operator=(const AdministrationRest&) = delete;

    // Opens the HTTP server on the port; a running service stays as it is. A port that cannot
    // be bound (another program holds it) is told in one line, and bound by tries in the
    // background, each after a longer pause (up to minutes), until it is free or Stop.
    void Start();
    // Closes the HTTP server, or ends the tries to bind its port.
    void Stop();
    bool IsRunning() const;
    // The port the server listens on; 0 while stopped.
    std::uint16_t ListeningPort() const;

    void Post(const Common::IO::HTTP::HttpRequest& request, Common::IO::HTTP::HttpResponse& response,
              const std::vector<Common::IO::HTTP::PathParameter>& pathParameters);
    // Whether the request carries the agent's GUID as its bearer token; false too while the GUID
    // has not been read yet.
    bool IsAuthorized(const Common::IO::HTTP::HttpRequest& request) const;
    void PerformTask(const Common::TaskRequest& task, Common::TaskResponse& response) const;

private:
    enum class Verdict { Authorized, Unauthorized, NotReady };
    // Compares with the copy of the GUID that is never waited for (the check runs on the server's
    // network threads, an accepting one included): NotReady while no copy has been read yet.
    Verdict Judge(const Common::IO::HTTP::HttpRequest& request) const;
    // Answers a request that was not authorized; false for one that was.
    static bool Refused(Verdict verdict, Common::IO::HTTP::HttpResponse& response);
    std::unique_ptr<Common::IO::HTTP::HttpServerController> MakeServer();
    // Binds the port again after each pause until it is free or Stop.
    void RetryBinding(std::unique_ptr<Common::IO::HTTP::HttpServerController> server);

    std::weak_ptr<Common::IActionSystem> _actionSystem;
    std::weak_ptr<IModuleValidator> _moduleValidator;
    std::weak_ptr<Common::IModule> _coreModule;
    std::weak_ptr<Common::IIdentificationSystem> _identificationSystem;
    std::string _agentGuid;
    std::unique_ptr<Common::IO::HTTP::HttpServerController> _httpServer;
    std::uint16_t _port;
    TaskExecutor _executor;
    // The server (set by the tries in the background as well) and the tries' end, under this lock.
    mutable std::mutex _serverMutex;
    std::condition_variable _retryWake;
    bool _retryStopping = false;
    std::thread _retry;
};

}  // namespace Orvena::CORE
