#include "CORE/CommunicationSystem/Service/WebSocket/ServerMessageProcessor.h"

#include <cstdint>
#include <optional>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/JsonLimits.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MemoryRelease.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/AgentCommon/TextConversions.h"

namespace Orvena::CORE {

using boost::format;
using Common::Logger;
using Common::IO::MessageSerializer;
using Common::IO::ResponseInfo;
using nlohmann::json;

namespace {

constexpr int kInvocationType = 1;
const std::string kTaskTarget = "OnMessage";
const std::string kEchoTarget = "SendMessageWeb";
constexpr std::int32_t kEchoRequest = 1;

bool IsEmpty(const json& value) { return value.is_null() || ((value.is_object() || value.is_array()) && value.empty()); }

std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether the message is an invocation of the task target with its arguments. It only looks
// like a task: anyone at the hub can send one at will, so its lines go through the log's
// throttle until its task is read and taken by a module.
bool IsTaskInvocation(const json& message) {
    if (!message.is_object()) return false;
    const auto type = message.find("type");
    const auto target = message.find("target");
    return type != message.end() && type->is_number() && *type == kInvocationType && target != message.end() &&
           target->is_string() && target->get<std::string>() == kTaskTarget && message.contains("arguments");
}

// A line about a message whose task does not run, once a minute per cause with the count of the rest.
void LogThrottled(Logger::Level level, const char* cause, const std::string& text) {
    if (const auto line = Common::LogThrottle::Shared().Line(cause, text)) ORV_LOG(level, *line);
}

// The hub relays the task with its parameters (credentials among them): masked, and cut short.
std::string ReceivedLine(const json& message) {
    return (format("New message recieved: %1%") % Common::LogSanitizer::Excerpt(Compact(message))).str();
}

}  // namespace

ServerMessageProcessor::ServerMessageProcessor(std::weak_ptr<Common::IActionSystem> actionSystem,
                                               std::weak_ptr<IModuleValidator> moduleValidator,
                                               std::weak_ptr<Common::IModule> coreModule,
                                               std::weak_ptr<Common::IIdentificationSystem> identificationSystem)
    : _administration(std::make_unique<Administration>(std::move(actionSystem), std::move(moduleValidator),
                                                       std::move(coreModule), std::move(identificationSystem))) {}

ServerMessageProcessor::~ServerMessageProcessor() = default;

std::vector<json> ServerMessageProcessor::ReadMessage(json& message) {
    LOG_ENTER(Logger::Detail);
    std::vector<json> replies;
    if (!IsTaskInvocation(message)) {
        ORV_LOG_THROTTLED(Logger::Information, "hub-no-task", ReceivedLine(message));
    }
    try {
        const auto type = message.is_object() ? message.find("type") : message.end();
        if (IsEmpty(message) || !message.is_object() || type == message.end() || !type->is_number() || *type != kInvocationType) {
            LogThrottled(Logger::Error, "hub-type", "Type does not supported");
            return replies;
        }
        const auto target = message.find("target");
        const auto arguments = message.find("arguments");
        if (target == message.end() || target->get<std::string>() != kTaskTarget || arguments == message.end()) {
            LogThrottled(Logger::Error, "hub-target", "Target does not supported");
            return replies;
        }
        const json first = arguments->is_array() && !arguments->empty() ? arguments->front() : json();
        const auto request = Common::IO::RequestInfo::DeserializeRequest(first);
        json answer;
        bool ran = false;
        if (request.requestKind == kEchoRequest) {
            // An echo runs no task: its lines are held back like those of a message that is none.
            ORV_LOG_THROTTLED(Logger::Information, "hub-echo", ReceivedLine(message));
            answer = message;
            answer["target"] = kEchoTarget;
        } else {
            // The message's line shows once its task is read and taken, before the task's own.
            const auto announce = [&message, &ran] {
                ran = true;
                LOG_INF(ReceivedLine(message));
            };
            answer = MessageSerializer::PtreetoNlohmannJson(
                RunTask(MessageSerializer::JsonStrToPtree(request.request, Common::JsonLimits::kTask), announce));
        }
        if (!IsEmpty(answer)) replies = Replies(answer, request, ran);
        Common::ReleaseFreeMemoryAfter(request.request.size());
    } catch (const std::exception& e) {
        LogThrottled(Logger::Error, "hub-unreadable", (format("Error reading menssage error: %1%") % Common::LogSanitizer::Excerpt(e.what())).str());
        replies.clear();
    }
    LOG_EXIT(Logger::Detail);
    return replies;
}

boost::property_tree::ptree ServerMessageProcessor::ProssesMessage(const boost::property_tree::ptree& task) {
    return RunTask(task, {});
}

boost::property_tree::ptree ServerMessageProcessor::RunTask(const boost::property_tree::ptree& task,
                                                            const std::function<void()>& announce) {
    LOG_ENTER(Logger::Detail);
    LOG_DBG("Processing message");
    Common::TaskResponse answer;
    try {
        const Common::TaskRequest request(task);
        return _administration->PerformTask(&request, answer, announce);
    } catch (const std::exception& e) {
        answer.message = e.what();
        answer.status = Common::TaskResponse::Refused;
        // A task that cannot be read is not run: its line is held back like a message's that is
        // no task.
        LogThrottled(Logger::Error, "hub-task-unreadable", (format("Error processing message error: %1%") % Common::LogSanitizer::Excerpt(e.what())).str());
        return static_cast<boost::property_tree::ptree>(answer);
    }
}

std::vector<json> ServerMessageProcessor::PrepareData(const json& answer, const Common::IO::RequestInfo& request) {
    return Replies(answer, request, request.requestKind != kEchoRequest);
}

std::vector<json> ServerMessageProcessor::Replies(const json& answer, const Common::IO::RequestInfo& request, bool ran) {
    LOG_ENTER(Logger::Detail);
    const std::string data = Common::Base64Encode(Compact(answer));
    const std::size_t parts = data.empty() ? 1 : (data.size() + kPartLength - 1) / kPartLength;
    Common::IO::ChunkInfo chunk;
    chunk.parts = static_cast<std::int32_t>(parts);
    chunk.requestKind = request.requestKind;
    chunk.actionCode = GetActionCode(answer);
    std::vector<json> messages;
    if (parts > kMostParts) {
        chunk.part = 1;
        messages.push_back(ResponseInfo::WriteResponseJson("", request, chunk, true));
        LOG_WRN("The answer to the task is too long therefore the data will not be sent.");
    } else {
        for (std::size_t i = 0; i < parts; ++i) {
            chunk.part = static_cast<std::int32_t>(i + 1);
            messages.push_back(ResponseInfo::WriteResponseJson(data.substr(i * kPartLength, kPartLength), request, chunk, false));
            // Each part carries the request again, task parameters included.
            LOG_DBG(format("Response message: %1%") % Common::LogSanitizer::Excerpt(Compact(messages.back())));
        }
    }
    if (ran) {
        LOG_INF(format("Response task with %1% partitions") % parts);
    } else {
        // The answer to an echo, or to a task that was refused: sent at will, held back.
        ORV_LOG_THROTTLED(Logger::Information, "hub-answer-no-task", format("Response task with %1% partitions") % parts);
    }
    LOG_EXIT(Logger::Detail);
    return messages;
}

std::string ServerMessageProcessor::GetActionCode(const json& answer) {
    if (!answer.is_object()) return {};
    if (const auto code = answer.find("actionCode"); code != answer.end()) return code->get<std::string>();
    if (const auto id = answer.find("id"); id != answer.end()) return id->get<std::string>();
    return {};
}

}  // namespace Orvena::CORE
