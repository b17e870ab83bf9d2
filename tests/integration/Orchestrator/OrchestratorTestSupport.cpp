/*
 * Stages the built program in the test's platform root, starts it there and hands back its exit
 * code, its output and the files it left. SetUp has to come first, because Run and RunPlain both
 * start the staged copy. Run goes through the launcher and parses the full code from the line the
 * launcher adds, while RunPlain gets just the 8-bit status. The file helpers take Windows paths
 * and map them into that same root.
 */
#include "tests/integration/Orchestrator/OrchestratorTestSupport.h"

#include <algorithm>
#include <regex>

#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Orchestrator::Testing {

namespace fs = std::filesystem;

void OrchestratorTest::SetUp() {
    fs::create_directories(Platform::MapPath(kStaging));
    // A hard link where the file system allows it: the sanitizer build of the program is large,
    // and the first run copies it into every sandbox anyway.
    std::error_code error;
    fs::create_hard_link(KVDEPLOY_PROGRAM, Platform::MapPath(kStagedProgram), error);
    // A refused link, for instance across file systems, ends up here. This overload throws, so no
    // test goes on without a staged program.
    if (error) fs::copy_file(KVDEPLOY_PROGRAM, Platform::MapPath(kStagedProgram));
}

ProgramRun OrchestratorTest::Run(const std::vector<std::string>& arguments, int timeoutSeconds,
                                 const std::map<std::string, std::string>& environment) {
    std::vector<std::string> launch{Platform::MapPath(kStagedProgram).string()};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    const Orvena::Testing::ProcessResult result =
        Orvena::Testing::RunProcess(ORV_LAUNCHER, launch, environment, timeoutSeconds);
    EXPECT_FALSE(result.timedOut);
    ProgramRun run;
    run.status = result.exitStatus;
    run.output = result.output;
    std::smatch match;
    // The line has to close the output: "Exit code: 87 (0x00000057)" and its newline give 87.
    // Without it the code stays -1 and the test fails, but the run is still returned.
    if (std::regex_search(result.output, match, std::regex("Exit code: (-?[0-9]+) \\(0x[0-9A-F]{8}\\)\n$")))
        run.code = std::stoll(match[1]);
    else
        ADD_FAILURE() << "no exit code line in: " << result.output;
    return run;
}

int OrchestratorTest::RunPlain(const std::vector<std::string>& arguments) {
    return Orvena::Testing::RunProcess(Platform::MapPath(kStagedProgram), arguments).exitStatus;
}

std::string OrchestratorTest::Read(const std::wstring& windowsPath) {
    return Orvena::Testing::ReadFile(Platform::MapPath(windowsPath));
}

bool OrchestratorTest::Exists(const std::wstring& windowsPath) { return fs::exists(Platform::MapPath(windowsPath)); }

void OrchestratorTest::Write(const std::wstring& windowsPath, const std::string& content) {
    fs::create_directories(Platform::MapPath(windowsPath).parent_path());
    Orvena::Testing::WriteFile(Platform::MapPath(windowsPath), content);
}

std::vector<std::wstring> OrchestratorTest::SandboxesBelow(const std::wstring& root) {
    std::vector<std::wstring> sandboxes;
    // A missing root counts as no sandboxes; the iterator below would throw on it.
    if (!fs::is_directory(Platform::MapPath(root))) return sandboxes;
    for (const auto& entry : fs::directory_iterator(Platform::MapPath(root)))
        if (entry.path().filename().string().starts_with("InstallationSandbox"))
            sandboxes.push_back(root + L"\\" + Platform::FromUtf8(entry.path().filename().string()));
    // Directory iteration has no fixed order.
    std::sort(sandboxes.begin(), sandboxes.end());
    return sandboxes;
}

std::string SandboxConfiguration(const std::string& logFilePath, const std::string& sandboxPath,
                                 const std::string& patchStorePath) {
    // Tests compare this with the written file byte for byte, so the byte order mark, the spacing
    // and the attribute order all count.
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><configuration><configSections><sectionGroup "
           "name=\"kv\"><section name=\"kvDeployPaths\" type=\"CDeployExeConfigSection,KVDeploy\" /></sectionGroup>"
           "</configSections><kv><kvDeployPaths logFilePath=\"" +
           logFilePath + "\" sandboxPath=\"" + sandboxPath + "\" patchStorePath=\"" + patchStorePath +
           "\" /></kv></configuration>";
}

}  // namespace Orchestrator::Testing
