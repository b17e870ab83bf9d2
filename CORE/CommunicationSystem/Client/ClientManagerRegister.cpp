// The registration exchange of the client manager.
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/ConfigurationManager.h"
#include "CORE/Business/CoreBase.h"
#include "CORE/CommunicationSystem/Client/ClientManagerExchange.h"
#include "CORE/IdentificationSystem/GuidText.h"
#include "CORE/IdentificationSystem/IdentificationUpdates.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/V2DataBase.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kNull = "null";

// The identity's write side; throws std::bad_weak_ptr once it is gone.
std::shared_ptr<IIdentificationUpdates> IdentityUpdates(const std::weak_ptr<Common::IIdentificationSystem>& reference) {
    const std::shared_ptr<Common::IIdentificationSystem> identification(reference);
    auto updates = std::dynamic_pointer_cast<IIdentificationUpdates>(identification);
    if (!updates) throw std::logic_error("IdentificationSystem cannot store the registration");
    return updates;
}

// Without a usable identity from an accepted registration the node needs the machine described.
bool LacksUsableIdentity(const RegisterResponse& last) {
    return last.guid.empty() || last.token.empty() || last.guid == last.token || !last.status.has_value() ||
           !*last.status;
}

// Text a node may give as a token or GUID: an absent member reads as empty, and "null" is what
// a node without an identity for this machine writes.
bool IsIdentityText(const std::string& value) { return !value.empty() && value != kNull; }

// Token and GUID belong together: an answer that lacks either carries no identity, and storing
// half of one (or empty text) would make the next request present the machine as a new one.
bool CarriesIdentity(const RegisterResponse& answer) { return IsIdentityText(answer.token) && IsIdentityText(answer.guid); }

// Why a token is not kept, if it is not: it travels in every request and in headers, so only
// printable ASCII, and no longer than kTokenBytes.
std::optional<std::string> TokenFault(const std::string& text) {
    if (text.size() > kTokenBytes) {
        return "\"token\" is longer than the " + std::to_string(kTokenBytes) + " bytes of a token";
    }
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (!printable) return std::string("\"token\" holds a character that is not printable ASCII");
    return std::nullopt;
}

// What makes the node's answer unusable, naming the member at fault; nothing when it is usable.
// The answer is the one reading the REST client made of the body, in which no key occurs twice,
// and from which the answer's record was filled: the values checked here are the values taken.
// Each member is read by its JSON type: read as text, as the answer's record keeps every value,
// a "status" of "yes" would pass for an accepted registration, a token of 5 for an identity and
// a GUID [1] for an empty one. A token or GUID the answer gives must have the form of one, also in
// a refusal. An answer that accepts the agent leaves it with an identity, its own or the one the
// request carried: accepted without either, the agent would be registered with no identity to
// present.
std::optional<std::string> UnusableMember(const nlohmann::ordered_json& tree, const RegisterRequest& sent) {
    if (!tree.is_object()) return std::string("it is not a JSON object");
    const auto status = tree.find("status");
    if (status != tree.end() && !status->is_boolean()) return std::string("\"status\" is not a JSON boolean");
    for (const char* key : {"token", "guid"}) {
        const auto member = tree.find(key);
        if (member != tree.end() && !member->is_string()) return "\"" + std::string(key) + "\" is not a JSON string";
    }
    if (const auto token = tree.find("token"); token != tree.end()) {
        const auto& text = token->get_ref<const std::string&>();
        if (IsIdentityText(text)) {
            if (auto fault = TokenFault(text)) return fault;
        }
    }
    if (const auto guid = tree.find("guid"); guid != tree.end()) {
        const auto& text = guid->get_ref<const std::string&>();
        if (IsIdentityText(text) && !IsGuidText(text)) return std::string("\"guid\" is not a GUID");
    }
    // An answer without "status" accepts the agent.
    const bool accepted = status == tree.end() || status->get<bool>();
    const bool identitySent = IsIdentityText(sent.token) && IsIdentityText(sent.guid.value_or(std::string()));
    if (!accepted || identitySent) return std::nullopt;
    for (const char* key : {"token", "guid"}) {
        const auto member = tree.find(key);
        if (member == tree.end()) return "\"" + std::string(key) + "\" is missing";
        const auto& text = member->get_ref<const std::string&>();
        if (text.empty()) return "\"" + std::string(key) + "\" is empty";
        if (text == kNull) return "\"" + std::string(key) + "\" is \"null\"";
    }
    return std::nullopt;
}

// The node's answer as the registration takes it, checked on the reading it was filled from;
// otherwise `cause` says why it is not taken.
std::optional<RegisterResponse> NodeAnswer(RegisterResponse answer, const nlohmann::ordered_json* tree,
                                           const RegisterRequest& sent, std::string& cause) {
    if (tree == nullptr) {
        cause = "answered with a body that was not read";
        return std::nullopt;
    }
    if (const auto unusable = UnusableMember(*tree, sent)) {
        cause = "answered with an unusable register answer: " + *unusable;
        return std::nullopt;
    }
    return answer;
}

// What a registration attempt without a registration answer got from its node, in short, as the
// failover's lines say it.
std::string WhatCameBack(unsigned answerStatus) {
    if (answerStatus == 0) return "did not answer";
    if (answerStatus == 200) return "sent a register answer that could not be taken";
    return "answered " + HttpStatusText(answerStatus);
}

}  // namespace

bool ClientManager::RegisterAgent() {
    if (!ValidateUrl()) {
        LOG_ERR("Could not validate CommunicationClientManager URL");
        return false;
    }
    std::unique_lock attempt(_registerMutex);
    std::string node;
    unsigned answerStatus = 0;
    std::string cause;
    const std::optional<RegisterResponse> answer = SendRegister(node, answerStatus, cause);
    const std::string tokenSent = _lastRegisterResponse.token;
    const std::string guidSent = _lastRegisterResponse.guid;
    bool result = false;
    if (answer) {
        LOG_INF("Server has sent back a response");
        _unansweredNode.clear();
        {
            ConfigurationManager configuration(_dataBase);
            configuration.SetNotificationServerUrl(answer->serverNotificationUrl, answer->isEnableServerNotification);
            _lastRegisterResponse = *answer;
            // The same GUID in another form is no change: the agent presents the form it holds
            // (the node's first, as stored), before and after a restart alike.
            if (!guidSent.empty() && SameGuid(answer->guid, guidSent)) _lastRegisterResponse.guid = guidSent;
            // A refusal speaks for no identity: the next request carries the stored one again.
            if (!answer->status.value_or(false)) {
                _lastRegisterResponse.token.clear();
                _lastRegisterResponse.guid.clear();
            }
            FinishRegister(*answer, tokenSent, guidSent);
            result = _lastRegisterResponse.status.value_or(false);
        }
        UpdateAgentConfig();
    } else if (_httpMutex->StopToken().stop_requested()) {
        // The agent stops: the node did nothing wrong, so it is neither tested nor left, and the
        // attempt's end is the stop's, told once.
        _lastRegisterResponse = RegisterResponse();
        _lastRegisterResponse.status = false;
        LOG_INF(boost::format("Register with node %1% ended: the agent stops") % node);
    } else {
        const std::string follows = ProcessRegisterEmpty(node, answerStatus);
        // The one line that tells the failed attempt: the exchange's own lines about it stay at
        // the debug level, and the agent core and the channels do not tell it again. A stop that
        // cut the node's test leaves the node unjudged: the attempt's end is the stop's.
        if (AgentStops()) {
            LOG_INF(boost::format("Register with node %1% ended: the agent stops (it had failed: %2%)") % node %
                    Common::LogSanitizer::Excerpt(cause));
        } else {
            LOG_ERR(boost::format("Register with node %1% failed: %2%. %3%") % node % Common::LogSanitizer::Excerpt(cause) %
                    follows);
        }
    }
    const RegisterResponse last = _lastRegisterResponse;
    attempt.unlock();
    if (_agentRegisterCallback) _agentRegisterCallback(last);
    return result;
}

std::optional<RegisterResponse> ClientManager::SendRegister(std::string& node, unsigned& answerStatus,
                                                           std::string& cause) {
    std::optional<RegisterResponse> result;
    LoadLastRegister();
    node.clear();
    answerStatus = 0;
    cause.clear();
    _registerNameUnresolved = false;
    try {
        NodeExchange exchange(*this, "SendRegister");
        node = exchange.Url();
        exchange.Client().TellFailuresToCaller();
        RegisterRequest request;
        if (!CoreBase::IsStarted() && LacksUsableIdentity(_lastRegisterResponse)) {
            LOG_INF("About to fill first inventory field");
            request.firstInventory = std::shared_ptr<Common::IIdentificationSystem>(_identificationSystem)->GetFirstInventory();
        }
        request.hwHash = _hardwareHash;
        request.guid = _lastRegisterResponse.guid;
        request.token = _lastRegisterResponse.token;
        request.agentPort = exchange.AgentPort();
        request.agentVersion = Common::GetAgentVersion();
        if (exchange.Client().OpenConnection()) {
            request.usedIp = exchange.Client().GetCurrentSocketIP();
            LOG_INF("About to send register by rest");
            IdentityUpdates(_identificationSystem)->SetLastRegisterTime(Platform::GetClock().Now());
            result = exchange.Client().Register<RegisterResponse>(request);
            answerStatus = exchange.Client().AnswerStatus();
            if (result) {
                result = NodeAnswer(std::move(*result), exchange.Client().AnswerJson(), request, cause);
            } else {
                cause = exchange.Client().Failure();
            }
        } else {
            cause = exchange.Client().Failure();
            if (cause.empty()) cause = "no connection";
            _registerNameUnresolved = exchange.Client().NameUnresolved();
        }
        if (!result && cause.empty()) cause = "no answer";
    } catch (const std::exception& error) {
        // An exchange that failed before it had its node was meant for the current one.
        if (node.empty()) node = CurrentNode();
        cause = std::string("the request could not be made: ") + error.what();
        result.reset();
    }
    return result;
}

void ClientManager::LoadLastRegister() {
    auto& last = _lastRegisterResponse;
    // Only an answer that carried both token and GUID speaks for the agent: after any other the
    // request carries the identity stored, not half of one.
    if (CarriesIdentity(last)) return;
    const std::shared_ptr<Common::IIdentificationSystem> identification(_identificationSystem);
    last.token = identification->GetToken();
    last.guid = identification->GetGuid();
    last.isEnableServerNotification = Common::V2::DataBase::IsEnableNotificationServer();
    if (auto url = Common::V2::DataBase::NotificationServerUrl()) last.serverNotificationUrl = std::move(*url);
}

void ClientManager::FinishRegister(const RegisterResponse& response, const std::string& tokenSent,
                                   const std::string& guidSent) {
    std::ostringstream text;
    boost::property_tree::write_json(text, response.ToLogTree(), false);
    std::string compact = text.str();
    while (!compact.empty() && compact.back() == '\n') compact.pop_back();
    // The token and the messaging settings are credentials: masked in the log; the node chooses
    // the answer's length, so the log quotes its start, on the line it belongs to.
    LOG_INF(boost::format("Register response: %1% ") % Common::LogSanitizer::Excerpt(compact));
    const auto updates = IdentityUpdates(_identificationSystem);
    // An identity that comes with a refusal is not the agent's: only an accepted registration
    // changes the stored one. A new GUID under the same token is a change too: kept only in the
    // answer, the agent would present it until the next start and then the stored one again. The
    // same GUID in another form is none.
    const bool changed = response.token != tokenSent || !SameGuid(response.guid, guidSent);
    if (response.status.value_or(false) && CarriesIdentity(response) && changed) {
        LOG_INF("About to update Token and Guid");
        updates->UpdateToken(response.token);
        updates->UpdateGuid(response.guid);
    } else {
        LOG_INF("The token and the guid were not updated");
    }
    updates->SetRegisterStatus(response.status.value_or(false));
}

std::string ClientManager::ProcessRegisterEmpty(const std::string& node, unsigned answerStatus) {
    _lastRegisterResponse = RegisterResponse();
    // The failure counts against the node the request went to. Settings that made another node
    // current meanwhile chose it themselves: that node has not been tried, and is not left.
    bool moved = false;
    std::string follows;
    if (const std::string current = CurrentNode(); current != node) {
        follows = "New settings made " + current + " current meanwhile";
    } else if (_registerNameUnresolved) {
        // The test page is on the same host: its lookup would ask the same name servers again,
        // and hold the attempt's one line for as long again.
        moved = LeaveNode(node, "has a name that did not resolve, so it is not tested");
    } else if (!node.empty() && node == _unansweredNode) {
        // A node's test page can answer while the application behind it does not: the page may
        // keep the node after one registration without answer, but not after the second in a
        // row, or a broken node would hold the agent for ever while the next one is healthy.
        moved = LeaveNode(node,
                          "failed two registrations in a row (last: " + WhatCameBack(answerStatus) + "), so it is not tested");
    } else {
        moved = SelectNextConserverInList(node);
    }
    _unansweredNode = node;
    _lastRegisterResponse.status = false;
    _lastRegisterResponse.answerStatus = answerStatus;
    if (moved) follows = "Next node selected: " + CurrentNode();
    if (follows.empty()) follows = "The node stays current";
    return follows;
}

void ClientManager::UpdateAgentConfig() {
    std::string address;
    {
        std::shared_lock lock(_infoMutex);
        // The configured server address: the third text of the settings.
        address = _communicationsInfo.text3;
    }
    // Settings that name no address would overwrite the file's node with an empty one, and the
    // next start would find no node at all.
    if (address.empty()) {
        LOG_DBG("No configured server address; agent.config is left as it is");
        return;
    }
    ConfigurationManager configuration(_dataBase);
    configuration.UpdateConserverUrl(address);
    configuration.UpdateConfigurationHashInDB();
}

}  // namespace Orvena::CORE
