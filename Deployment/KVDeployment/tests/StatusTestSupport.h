#pragma once
// What the status handler tests share: a fresh machine with copies of the status handler
// stand-in installed where a package would name them, and their configuration and call logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeployment::Testing {

class StatusHandlerTest : public ::testing::Test {
protected:
    // Copies a built library (a copy, not a link: every copy is its own loaded instance) to a
    // Windows path of the machine; returns the path.
    std::wstring Install(const char* builtLibrary, const std::wstring& windowsPath) {
        const std::filesystem::path target = Platform::MapPath(windowsPath);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(builtLibrary, target, std::filesystem::copy_options::overwrite_existing);
        return windowsPath;
    }
    static std::string FileName(const std::wstring& windowsPath) {
        return Platform::MapPath(windowsPath).filename().string();
    }
    void Configure(const std::wstring& handler, const nlohmann::json& configuration) {
        Orvena::Outside::WriteFakeConfiguration(root.Path(), FileName(handler), configuration);
    }
    std::vector<nlohmann::json> Calls(const std::wstring& handler) {
        return Orvena::Outside::ReadFakeCalls(root.Path(), FileName(handler));
    }
    // The report calls only (no factory, no Release).
    std::vector<nlohmann::json> Reports(const std::wstring& handler) {
        std::vector<nlohmann::json> reports;
        for (auto& call : Calls(handler)) {
            if (call.contains("call")) reports.push_back(call);
        }
        return reports;
    }

    Orvena::Testing::ScopedPlatformRoot root;
};

}  // namespace KVDeployment::Testing
