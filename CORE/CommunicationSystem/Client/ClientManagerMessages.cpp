// The client manager's process messages (sent at once or through the output queue) and the
// upload of the outbox.
#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/ClientManagerExchange.h"
#include "Platform/AgentCommon/FileLister.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kAgentDataExtension = ".zipcore";

// The message's compact JSON for a log line; the JSON writer ends it with a line feed, which
// would split the line around it.
std::string TextOf(const Common::ProcessMessageRequest& request) {
    std::ostringstream text;
    text << request;
    std::string result = text.str();
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

void DeleteQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

bool ClientManager::SendProcessMessage(const Common::ProcessMessageRequest& request, Common::ProcessMessageResponse& response) {
    if (!ValidateUrl()) return false;
    bool result = false;
    std::string node;
    std::string cause;
    bool stopped = false;
    try {
        NodeExchange exchange(*this, "SendProcessMessage");
        node = exchange.Url();
        exchange.Client().TellFailuresToCaller();
        if (exchange.Client().OpenConnection()) {
            const auto start = Platform::GetClock().Now();
            result = exchange.Client().ProcessMessage(request, response);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Platform::GetClock().Now() - start);
            LOG_DBG(boost::format("Elapsed %1%[ms]") % elapsed.count());
        }
        if (!result) {
            cause = exchange.Client().Failure();
            stopped = exchange.Client().EndedByStop();
        }
    } catch (const std::exception& error) {
        // An exchange that failed before it had its node was meant for the current one.
        if (node.empty()) node = CurrentNode();
        cause = Common::LogSanitizer::Excerpt(error.what());
        result = false;
    }
    if (result) return true;
    // One line for the exchange, whatever step failed: the client kept its own at the debug level.
    if (stopped || AgentStops()) {
        NodeExchange::TellStop("SendProcessMessage", node);
    } else {
        LOG_ERR(boost::format("Process message of action %1% to node %2% failed: %3%") % request.actionCode % node %
                (cause.empty() ? std::string("no answer") : cause));
    }
    return false;
}

void ClientManager::SendAsyncProcessMessage(const Common::ProcessMessageRequest& request) {
    // Only the push is under the queue lock: a worker that queues a task's status must not wait
    // for a drain, whose exchanges are 15 s apart.
    std::lock_guard lock(_messagesMutex);
    LOG_INF(boost::format("Enqueue %1%") % TextOf(request));
    _outputQueue.Push(request);
}

bool ClientManager::SendProcessMessagesInQueue() {
    // Callers are action workers (one per queued message): none of them may sit out a drain of
    // many spaced exchanges. A request during a drain is folded into it. The mark is set before
    // the try and read again after the unlock, so a message queued just as the running drain
    // found the queue empty is still sent now, not left to the periodic drain.
    _drainRequested.store(true);
    while (_drainRequested.load()) {
        std::unique_lock drain(_drainMutex, std::try_to_lock);
        if (!drain.owns_lock()) {
            LOG_DBG("A drain of the message queue is running: it sends this request's messages");
            return true;
        }
        _drainRequested.store(false);
        // A failed drain ends here: the messages wait for the next request or the periodic
        // drain instead of retrying against a node that just failed.
        if (!DrainQueue()) return false;
    }
    return true;
}

void ClientManager::OnDrainRead(bool) {}

bool ClientManager::DrainQueue() {
    if (!ValidateUrl()) return false;
    try {
        LOG_DBG(boost::format("Message Output Queue size: %d") % _outputQueue.Size());
        for (;;) {
            std::optional<OutputQueue::Entry> message;
            {
                std::lock_guard lock(_messagesMutex);
                message = _outputQueue.Front();
            }
            OnDrainRead(message.has_value());
            if (!message) break;
            // Messages queued before a GUID change go out with the identity in force now.
            message->request.agentId = std::shared_ptr<Common::IIdentificationSystem>(_identificationSystem)->GetGuid();
            // The row stays in the queue through the exchange: a stop or a crash before the
            // node's answer sends it again at the next drain.
            Common::ProcessMessageResponse response;
            const bool answered = SendProcessMessage(message->request, response);
            if (!answered || response.result != 0) {
                // A failed exchange told why in its line; a node that answered but did not take
                // the message is told here. The message stays queued either way, and a stop is no
                // failure to retry.
                if (answered) {
                    LOG_ERR(boost::format("Process message of action %1% to node %2% failed: the node answered result %3%") %
                            message->request.actionCode % CurrentNode() % response.result);
                }
                if (!AgentStops()) LOG_INF(boost::format("Unable to send %1% try in 3 minutes") % TextOf(message->request));
                break;
            }
            LOG_INF(boost::format("Success sending %1%") % TextOf(message->request));
            bool removed = false;
            {
                std::lock_guard lock(_messagesMutex);
                removed = _outputQueue.Remove(message->id);
            }
            // A row that stays would be sent again at once, without end: the next drain tries.
            if (!removed) return false;
        }
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Exception: %1%") % Common::LogSanitizer::Excerpt(error.what()));
    } catch (...) {
        LOG_ERR("Unknow exception sending messages");
    }
    return false;
}

void ClientManager::SetFileExtensionListToUpload(const std::vector<std::string>& extensions) {
    std::lock_guard lock(_extensionsMutex);
    _fileExtensions.assign(extensions.begin(), extensions.end());
}

bool ClientManager::SendFilesInOutFolder() {
    std::unique_lock lock(_filesMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_DBG("Currently the agent is sending files");
        return true;
    }
    // An upload that cannot reach a node has failed: the caller's retry backs off on false.
    if (!ValidateUrl()) {
        LOG_DBG("Currently the agent is sending files");
        return false;
    }
    std::list<std::string> extensions;
    {
        // The facade may replace the list while the outbox is listed: filter on a copy.
        std::lock_guard extensionsLock(_extensionsMutex);
        extensions = _fileExtensions;
    }
    const auto files = Common::FileLister::ListFilesSortedByDateIf(
        Common::Paths(Common::Paths::Outbox, true).AppData(), true, [&extensions](const std::filesystem::path& path) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) return false;
            const std::string extension = path.extension().string();
            return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
        });
    bool result = true;
    for (const auto& file : files) {
        const bool agentData = file.extension() == kAgentDataExtension;
        bool rejected = false;
        if (SendFile(file, rejected)) {
            LOG_INF(boost::format("file %1% was sent") % file.string());
            DeleteQuietly(file);
        } else if (agentData && rejected) {
            LOG_WRN(boost::format("Server rejected zipcore file (204/413), deleting from outbox: %1%") % file.string());
            DeleteQuietly(file);
        } else if (AgentStops()) {
            // The exchange's line told the stop; the file stays for the next start.
            result = false;
            break;
        } else {
            // The upload's line told why.
            LOG_DBG(boost::format("Unable to send file %1%") % file.string());
            result = false;
            if (!agentData) break;
        }
    }
    return result;
}

bool ClientManager::SendFile(const std::filesystem::path& path, bool& rejected) {
    rejected = false;
    bool result = false;
    std::string node;
    std::string cause;
    bool stopped = false;
    try {
        NodeExchange exchange(*this, "SendFile");
        node = exchange.Url();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            LOG_WRN(boost::format("file doesn't exist %1%") % path.string());
            return false;
        }
        exchange.Client().TellFailuresToCaller();
        const auto start = Platform::GetClock().SteadyNow();
        if (exchange.Client().OpenConnection()) {
            result = exchange.Client().UploadFile(path, rejected);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Platform::GetClock().SteadyNow() - start);
        LOG_INF(boost::format("Elapsed %d[ms]") % elapsed.count());
        if (!result) {
            cause = exchange.Client().Failure();
            stopped = exchange.Client().EndedByStop();
        }
    } catch (const std::exception& error) {
        // An exchange that failed before it had its node was meant for the current one.
        if (node.empty()) node = CurrentNode();
        cause = Common::LogSanitizer::Excerpt(error.what());
        result = false;
    }
    if (result) return true;
    // One line for the upload, whatever step failed: the client kept its own at the debug level.
    // An agent data file the node refuses is deleted, which the caller tells.
    if (stopped || AgentStops()) {
        NodeExchange::TellStop("SendFile", node);
    } else if (!(rejected && path.extension() == kAgentDataExtension)) {
        LOG_ERR(boost::format("Upload of file %1% to node %2% failed: %3%") % path.string() % node %
                (cause.empty() ? std::string("no answer") : cause));
    }
    return false;
}

}  // namespace Orvena::CORE
