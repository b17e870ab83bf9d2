#pragma once
// Runs the built KVDeploy.exe from a staging folder of a fresh platform root, through the
// process layer (the launcher), and reads what it leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"

namespace Orchestrator::Testing {

struct ProgramRun {
    std::int64_t code = -1;  // the full exit code, as the process layer reads it
    int status = -1;         // the launcher's own 8-bit exit status, which carries the code's low byte
    std::string output;      // standard output and error of the program (and the launcher's code line)
};

class OrchestratorTest : public ::testing::Test {
protected:
    static constexpr const wchar_t* kStaging = L"C:\\Staging";
    static constexpr const wchar_t* kStagedProgram = L"C:\\Staging\\KVDeploy.exe";
    static constexpr const wchar_t* kInitialLog = L"C:\\Staging\\KVDeploy.log";

    void SetUp() override;

    // Starts C:\Staging\KVDeploy.exe with the arguments through the launcher and waits;
    // `environment` adds to what the program inherits.
    ProgramRun Run(const std::vector<std::string>& arguments, int timeoutSeconds = 240,
                   const std::map<std::string, std::string>& environment = {});
    // The same program started directly, as a shell would: its 8-bit exit status.
    int RunPlain(const std::vector<std::string>& arguments);

    static std::string Read(const std::wstring& windowsPath);
    static bool Exists(const std::wstring& windowsPath);
    static void Write(const std::wstring& windowsPath, const std::string& content);
    // The sandbox folders below a sandboxes root, in name order (Windows paths).
    static std::vector<std::wstring> SandboxesBelow(const std::wstring& root);

    Orvena::Testing::ScopedPlatformRoot m_root;
};

// The ".config" a first run writes beside the sandbox copy.
std::string SandboxConfiguration(const std::string& logFilePath, const std::string& sandboxPath,
                                 const std::string& patchStorePath);

}  // namespace Orchestrator::Testing
