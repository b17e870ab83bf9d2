// A module library for tests: one source built once per product code and behaviour (see
// CMakeLists.txt). Every module owns the action code <product code> * 1000 + 1 and the shared
// code kSharedActionCode; its actions answer with the product code in the response's value and
// the module's tag in its message. The code <product code> * 1000 + 2 answers with a names row
// and one row holding a value of every type, as a task's result. A recording module also owns
// the inventory module's uninstall (1070) and 1036, and writes each run of them as one JSON line
// ({"code":..,"parameters":{..}}) to <root>/outside/<file name>.calls.jsonl.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"

using namespace Orvena::Common;

namespace {

constexpr std::int32_t kProductCode = ORV_SAMPLE_PRODUCT_CODE;
// Claimed by every sample module, so that tests can see who wins it.
constexpr std::uint32_t kSharedActionCode = 9999;

#if defined(ORV_SAMPLE_BEHAVIOUR_RECORDING)
constexpr std::uint32_t kRecordedActionCodes[] = {1070, 1036};

std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Texts and whole numbers as themselves; other kinds by their type tag.
std::string JsonValue(const ActionParameterValue& value) {
    switch (value.which()) {
        case 0: return boost::get<bool>(value) ? "true" : "false";
        case 1: return std::to_string(boost::get<std::uint32_t>(value));
        case 2: return std::to_string(boost::get<std::uint64_t>(value));
        case 3: return std::to_string(boost::get<std::int32_t>(value));
        case 4: return std::to_string(boost::get<std::int64_t>(value));
        case 7: return JsonText(std::string(boost::get<wxString>(value).utf8_str()));
        case 9: return JsonText(boost::get<std::string>(value));
        default: return JsonText("type " + std::to_string(value.which()));
    }
}

void RecordRun(std::uint32_t actionCode, const ActionParameters& parameters) {
    const char* root = std::getenv("PLATFORM_ROOT");
    if (root == nullptr || *root == '\0') return;
    const std::filesystem::path folder = std::filesystem::path(root) / "outside";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ostringstream line;
    line << "{\"code\":" << actionCode << ",\"parameters\":{";
    bool first = true;
    for (const auto& [name, value] : parameters) {
        line << (first ? "" : ",") << JsonText(name) << ':' << JsonValue(value);
        first = false;
    }
    line << "}}\n";
    std::ofstream(folder / (std::string(ORV_SAMPLE_FILE) + ".calls.jsonl"), std::ios::app) << line.str();
}
#endif

class SampleModule final : public IModule {
public:
    explicit SampleModule(std::weak_ptr<ModuleDependencies> dependencies) : _dependencies(std::move(dependencies)) {}

    ~SampleModule() override {
#if defined(ORV_SAMPLE_BEHAVIOUR_SLOW_RELEASE)
        // Tests choose how long the release takes.
        const char* milliseconds = std::getenv("ORV_SAMPLE_RELEASE_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds != nullptr ? std::atoi(milliseconds) : 1500));
#elif defined(ORV_SAMPLE_BEHAVIOUR_THROW_ON_RELEASE)
        throw std::runtime_error("sample module failed to release");
#endif
    }

    ModuleAction GetAction(std::uint32_t actionCode, const ActionParameters& parameters) override {
        ModuleAction action(parameters);
        action.actionCode = actionCode;
        if (actionCode == static_cast<std::uint32_t>(kProductCode) * 1000 + 2) {
            action.function = [] {
                ActionResponse response;
                response.hasColumnNames = 1;
                ActionResponse::Row names;
                for (const char* name : {"bool", "uint32", "uint64", "int32", "int64", "float", "double", "wide",
                                         "configuration", "narrow", "time"}) {
                    names.emplace_back(wxString(name));
                }
                response.results.push_back(names);
                response.results.push_back({true, std::uint32_t{7}, std::uint64_t{8}, std::int32_t{-5}, std::int64_t{-6},
                                            1.5f, 2.25, wxString("wide"), AgentConfigurationInfo(), std::string("narrow"),
                                            TimePoint(Ticks(1))});
                return response;
            };
        }
        if (actionCode == static_cast<std::uint32_t>(kProductCode) * 1000 + 1 || actionCode == kSharedActionCode) {
            action.function = [] {
                ActionResponse response;
                response.value = kProductCode;
                response.message = std::string(ORV_SAMPLE_TAG);
                return response;
            };
        }
#if defined(ORV_SAMPLE_BEHAVIOUR_RECORDING)
        for (const std::uint32_t recorded : kRecordedActionCodes) {
            if (actionCode != recorded) continue;
            action.function = [actionCode, parameters] {
                RecordRun(actionCode, parameters);
                ActionResponse response;
                response.value = kProductCode;
                return response;
            };
        }
#endif
        return action;
    }

    // The tag, then what the module sees of its dependencies: the run mode, or "expired".
    std::vector<std::string> GetOutputExtensionFiles() override {
        const auto dependencies = _dependencies.lock();
        if (!dependencies) return {ORV_SAMPLE_TAG, "expired"};
        return {ORV_SAMPLE_TAG, dependencies->mode == CodeModes::User ? "user" : "service"};
    }

    ProductCodes GetProductCode() override { return static_cast<ProductCodes>(kProductCode); }

private:
    std::weak_ptr<ModuleDependencies> _dependencies;
};

}  // namespace

#if !defined(ORV_SAMPLE_BEHAVIOUR_NO_EXPORT)
extern "C" __attribute__((visibility("default"))) IModule* GetAgentModuleObject(
    std::weak_ptr<ModuleDependencies> dependencies) {
#if defined(ORV_SAMPLE_BEHAVIOUR_NULL_OBJECT)
    (void)dependencies;
    return nullptr;
#elif defined(ORV_SAMPLE_BEHAVIOUR_THROW_ON_CREATE)
    (void)dependencies;
    throw std::runtime_error("sample module cannot be created");
#else
    return new SampleModule(std::move(dependencies));
#endif
}
#endif

// Present in every sample library, so that the one without the module export is still a
// library with something in it.
extern "C" __attribute__((visibility("default"))) std::int32_t SampleModuleProductCode() { return kProductCode; }
