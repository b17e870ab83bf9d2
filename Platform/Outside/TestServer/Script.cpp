/*
 * Turns a JSON script into the rules and settings a test server follows, and picks the rule that
 * answers a request. LoadScript reads the file and builds each rule through ReadRule, with file
 * paths taken relative to the script's folder. RuleCounter::Pick then walks the rules in script
 * order and returns the first that matches and still has uses left. The use counts live in the
 * counter and not in the script, so they survive reloading the file.
 */
#include "Platform/Outside/TestServer/Script.h"

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Orvena::TestServer {
namespace {

// Accepts an array of [name, value] pairs, which keeps their order and allows a name twice, or an
// object. Other JSON types give no headers.
HeaderList ReadHeaders(const nlohmann::json& value) {
    HeaderList headers;
    if (value.is_array()) {
        for (const auto& item : value) headers.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [name, text] : value.items()) headers.emplace_back(name, text.get<std::string>());
    }
    return headers;
}

// Unknown text falls back to answering normally.
RequestAction ReadAction(const std::string& text) {
    if (text == "stall") return RequestAction::Stall;
    if (text == "close") return RequestAction::Close;
    return RequestAction::Answer;
}

std::filesystem::path Resolve(const std::filesystem::path& base, const std::string& text) {
    const std::filesystem::path path(text);
    return path.is_absolute() ? path : base / path;
}

Rule ReadRule(const nlohmann::json& value, std::size_t index, const std::filesystem::path& base) {
    Rule rule;
    // The position plus the rule's JSON identifies it across reloads: an unchanged rule at the
    // same place keeps its use count, while an edited or moved one starts at zero. The position
    // also keeps two identical rules apart.
    rule.key = std::to_string(index) + value.dump();
    if (value.contains("method")) rule.method = value["method"].get<std::string>();
    if (value.contains("path")) rule.path = value["path"].get<std::string>();
    if (value.contains("prefix")) rule.prefix = value["prefix"].get<std::string>();
    if (value.contains("whenHeaders")) rule.requiredHeaders = ReadHeaders(value["whenHeaders"]);
    if (value.contains("bodyContains")) rule.bodyContains = value["bodyContains"].get<std::string>();
    if (value.contains("count")) rule.count = value["count"].get<std::uint64_t>();
    rule.action = ReadAction(value.value("action", std::string("answer")));
    rule.delayMs = value.value("delayMs", 0u);
    if (value.contains("gate")) rule.gate = value["gate"].get<std::string>();
    rule.status = value.value("status", 200);
    rule.reason = value.value("reason", std::string());
    if (value.contains("headers")) rule.headers = ReadHeaders(value["headers"]);
    rule.body = value.value("body", std::string());
    if (value.contains("bodyFile")) rule.bodyFile = Resolve(base, value["bodyFile"].get<std::string>());
    if (value.contains("serveFolder")) rule.serveFolder = Resolve(base, value["serveFolder"].get<std::string>());
    if (value.contains("bodySize")) rule.bodySize = value["bodySize"].get<std::uint64_t>();
    if (value.contains("contentLength")) rule.contentLength = value["contentLength"].get<std::uint64_t>();
    rule.noContentLength = value.value("noContentLength", false);
    rule.closeAfter = value.value("close", false);
    // At least 1, because the rate is later used as a divisor.
    if (value.contains("trickle")) rule.trickleBytesPerSecond = std::max(1u, value["trickle"].get<std::uint32_t>());
    rule.trickleHead = value.value("trickleHead", false);
    return rule;
}

// Conditions the rule does not set are skipped, so a rule without conditions matches every
// request.
bool Matches(const Rule& rule, const RequestView& request) {
    if (rule.method && *rule.method != request.method) return false;
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (rule.path && *rule.path != path) return false;
    // The prefix is compared with the whole target, query included, whereas `path` is compared
    // with the part before '?'. For "/a?x=1", path "/a" matches and so does prefix "/a?x".
    if (rule.prefix && request.target.compare(0, rule.prefix->size(), *rule.prefix) != 0) return false;
    for (const auto& [name, value] : rule.requiredHeaders) {
        // A missing header gives an empty optional, which is unequal to any value, so the rule
        // does not match. The name ignores case, the value does not.
        if (FindHeader(request.headers, name) != value) return false;
    }
    if (rule.bodyContains && request.body.find(*rule.bodyContains) == std::string_view::npos) return false;
    return true;
}

// The text of a hub item that has one ("text"): "repeat" makes a long text from a short one, so
// the script stays small (it is read again on every tick of the hub); "head" and "tail" frame the
// repeated part, so a long text can still be JSON.
std::optional<HubText> ScriptedText(const nlohmann::json& item) {
    const auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return std::nullopt;
    return HubText{item.value("head", std::string()), text->get<std::string>(), item.value("repeat", std::uint64_t{1}),
                   item.value("tail", std::string())};
}

}  // namespace

std::string HubText::Spelled() const {
    std::string result = head;
    // One character can be appended in a single step; longer units go through the loop. Head "[",
    // unit "ab", repeat 3 and tail "]" spell "[ababab]".
    if (unit.size() == 1) {
        result.append(repeat, unit[0]);
    } else {
        result.reserve(result.size() + unit.size() * repeat + tail.size());
        for (std::uint64_t i = 0; i < repeat; ++i) result.append(unit);
    }
    result.append(tail);
    return result;
}

// Returns the first field of that name; later duplicates are not seen.
std::optional<std::string> FindHeader(const HeaderList& headers, const std::string& name) {
    for (const auto& [field, value] : headers) {
        if (strcasecmp(field.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

Script LoadScript(const std::filesystem::path& file) {
    Script script;
    std::ifstream in(file);
    // A file that cannot be opened, or below one that is not a JSON object, gives the default
    // script with no rules.
    if (!in) return script;
    std::stringstream text;
    text << in.rdbuf();
    // The `false` turns off exceptions: malformed text yields a discarded value, which is not an
    // object.
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object()) return script;
    const std::string accept = json.value("accept", std::string("serve"));
    script.accept = accept == "stall" ? AcceptAction::Stall : accept == "close" ? AcceptAction::Close : AcceptAction::Serve;
    script.keepBodyLimit = json.value("keepBodyLimit", script.keepBodyLimit);
    script.saveBodies = json.value("saveBodies", true);
    for (const auto& gate : json.value("closedGates", nlohmann::json::array())) {
        if (gate.is_string()) script.closedGates.push_back(gate.get<std::string>());
    }
    if (const auto hub = json.find("hub"); hub != json.end() && hub->is_object()) {
        HubScript hubScript;
        for (const auto& item : hub->value("send", nlohmann::json::array())) {
            HubScript::Message message;
            message.id = item.value("id", std::string());
            message.message = item.value("message", nlohmann::json::object());
            message.text = ScriptedText(item);
            message.frames = item.value("frames", std::uint64_t{1});
            message.separator = item.value("separator", true);
            hubScript.send.push_back(std::move(message));
        }
        hubScript.dropUpTo = hub->value("dropUpTo", std::uint64_t{0});
        hubScript.refuseHandshake = hub->value("refuseHandshake", false);
        if (const auto handshake = hub->find("handshake"); handshake != hub->end() && handshake->is_object()) {
            hubScript.handshakeAnswer = ScriptedText(*handshake);
        }
        script.hub = std::move(hubScript);
    }
    if (json.contains("rules")) {
        std::size_t index = 0;
        for (const auto& rule : json["rules"]) script.rules.push_back(ReadRule(rule, index++, file.parent_path()));
    }
    return script;
}

// Matching and counting happen under one lock, so two connections cannot both take the last use of
// a rule. The rule is returned as a copy, independent of the script.
std::optional<Rule> RuleCounter::Pick(const Script& script, const RequestView& request) {
    std::lock_guard lock(_mutex);
    for (const auto& rule : script.rules) {
        if (!Matches(rule, request)) continue;
        auto& uses = _uses[rule.key];
        // A used-up rule is passed over, so a later one can take its place: a rule with count 2
        // followed by one without a count answers two requests, then leaves the rest to the
        // second.
        if (rule.count && uses >= *rule.count) continue;
        ++uses;
        return rule;
    }
    return std::nullopt;
}

}  // namespace Orvena::TestServer
