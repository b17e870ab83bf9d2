#pragma once
// What the deployment run tests share: a machine with the deployer core and status handler
// stand-ins installed, their configuration and call logs, and patch entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/PatchSpecifierEntry.h"
#include "Deployment/KVDeployment/tests/StatusTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVDeploy::Testing {

// Patch GUIDs in custom form (byte 8 not 0), which the deployer core keys download
// information under unchanged.
inline constexpr const char* kGuidA = "6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";
inline constexpr const char* kGuidB = "0a0b0c0d-0e0f-4011-9213-141516171819";
inline constexpr const char* kGuidC = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
inline constexpr const char* kGuidD = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline patchCatalogData::CPatchSpecifier Specifier(const char* guid, std::uint16_t region) {
    return {KVCore::CGuid::Parse(Wide(guid)).Get(), region};
}

inline CPatchSpecifierEntry Entry(const char* guid, std::uint16_t region, std::int64_t statusId,
                                  std::optional<std::wstring> instance = std::nullopt,
                                  std::optional<std::wstring> override = std::nullopt) {
    return CPatchSpecifierEntry{Specifier(guid, region), std::move(instance), std::move(override), statusId};
}

class DeploymentRunTest : public KVDeployment::Testing::StatusHandlerTest {
protected:
    DeploymentRunTest() {
        handler = Install(KVDEPLOY_STATUS_HANDLER, L"C:\\Handlers\\Offline.dll");
        std::filesystem::create_directories(Platform::MapPath(L"C:\\Logs"));
    }

    void InstallDeployerCore(const std::wstring& path) { Install(KVDEPLOY_DEPLOYER_CORE, path); }
    void ConfigureCore(const nlohmann::json& configuration) {
        Orvena::Outside::WriteFakeConfiguration(root.Path(), "KVDeployerCore.dll", configuration);
    }
    // The deployer core's operations, without interface queries, references and the unload.
    std::vector<nlohmann::json> CoreOperations() {
        std::vector<nlohmann::json> out;
        for (auto& call : Orvena::Outside::ReadFakeCalls(root.Path(), "KVDeployerCore.dll")) {
            if (call.contains("call")) out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> CoreOperationNames() {
        std::vector<std::string> names;
        for (const auto& call : CoreOperations()) names.push_back(call["operation"].get<std::string>());
        return names;
    }
    // "<state>:<statusId>" of every patch report and "machine <state>" of every machine report, in
    // order, with "!" after a final one.
    std::vector<std::string> HandlerReports() {
        std::vector<std::string> out;
        for (const auto& report : Reports(handler)) {
            if (!report.contains("fields")) continue;  // a request, no report
            const auto& fields = report["fields"];
            std::string text = fields.contains("statusId")
                                   ? std::to_string(fields["state"].get<int>()) + ":" +
                                         std::to_string(fields["statusId"].get<std::int64_t>())
                                   : "machine " + std::to_string(fields["state"].get<int>());
            if (fields.contains("resultCode") && fields["resultCode"].get<std::int64_t>() != 0) {
                text += "=" + std::to_string(static_cast<std::uint32_t>(fields["resultCode"].get<std::int32_t>()));
            }
            if (fields["isFinal"].get<int>() != 0) text += "!";
            out.push_back(text);
        }
        return out;
    }

    std::wstring handler;
};

}  // namespace KVDeploy::Testing
