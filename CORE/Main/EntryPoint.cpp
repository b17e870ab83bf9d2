/*
 * Turns the command line into immediate actions and a run mode, and supplies what main needs
 * around them: the user-mode configuration, the first and last log lines, and one runner per
 * application. Options take effect while the arguments are being scanned, so their order matters,
 * whereas the mode is acted on only after the scan. The exit handlers share the logger with the
 * rest of the process and differ in whether they destroy it.
 */
#include "CORE/Main/EntryPoint.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/format.hpp>

#include "Base/Common/GlobalConstants.h"
#include "Base/Common/LogMessage.h"
#include "CORE/Applications/OKTInventory/OktApplication.h"
#include "CORE/Applications/Service/ServiceApplication.h"
#include "CORE/Applications/Service/Win32Service.h"
#include "CORE/Applications/User/UserApplication.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/Threading.h"
#include "Platform/Windows/System/Clock.h"

using Orvena::Common::Logger;
using Orvena::Common::Paths;

namespace {

const std::wstring kLogLevelOption = L"--log-level=";
const std::wstring kConfigurationOption = L"--configuration=";
constexpr const char* kLogLevelFileName = "LogLevel.log";
constexpr std::chrono::seconds kStartDelay{5};
constexpr std::chrono::seconds kPausedStep{1};
// Constructed before main registers OnNormalExit, so it is destroyed after that handler has run
// and can still be used in the last message.
const std::string kSeparator(150, '-');

std::string LogFolder() { return Paths(Paths::Logs, true).AppData(); }

void TraceWide(const std::wstring& text) { Logger::Trace(std::wstring_view(text)); }

// Requires at least one character after the prefix. "--log-level=" has 12 characters and does not
// match; "--log-level=7" has 13 and does.
bool StartsLongerThan(const std::wstring& argument, const std::wstring& prefix) {
    return argument.size() > prefix.size() && argument.compare(0, prefix.size(), prefix) == 0;
}

void ResetLogFile() {
    // Opening with truncation and closing at once empties the log; a failure is ignored.
    std::ofstream(LogFolder() + "/" + Paths::kLogFileName, std::ios::trunc);
}

// Does not return, so arguments after "--start-paused" are not reached and no mode is started.
void PauseForever() {
    while (true) Platform::GetClock().SleepFor(kPausedStep);
}

}  // namespace

ArgumentVector ToWideArguments(int argc, char** argv) {
    ArgumentVector arguments;
    for (int i = 0; i < argc; ++i) {
        std::wstring wide;
        for (const char* c = argv[i]; c != nullptr && *c != '\0'; ++c) {
            // Going through unsigned char keeps bytes above 0x7F positive. Where char is signed,
            // 0xE9 would otherwise be sign-extended to a huge or negative wide character.
            wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        }
        arguments.push_back(std::move(wide));
    }
    return arguments;
}

void CreateAgentFolders() { Paths(Paths::Configuration, false).CreateFolderStructure(); }

// The argument must begin with the option prefix; a shorter text makes substr throw. One digit at
// most is kept, so "--log-level=57" stores "5", and anything but a digit leaves an existing file
// untouched.
void WriteLogLevelFile(const std::wstring& argument) {
    const std::wstring value = argument.substr(kLogLevelOption.size());
    if (value.empty()) return;
    // ToWideArguments yields no character above 0xFF, so the mask loses nothing for arguments that
    // come from main.
    const char first = static_cast<char>(value[0] & 0xFF);
    if (first < '0' || first > '9') return;
    std::ofstream out(LogFolder() + "/" + kLogLevelFileName, std::ios::binary | std::ios::trunc);
    if (out) out.put(first);
}

void DeleteDataBaseFile() {
    // The database runs in WAL mode: its "-wal" and "-shm" companions belong to the file, and a
    // new database beside old companions would take their pages for its own.
    const std::filesystem::path database = std::filesystem::path(Paths(Paths::Database, true).AppData()) /
                                           Paths::kDatabaseFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        // The error_code overload does not throw, and a file that is not there is no error. A
        // failure on one name still lets the loop try the others.
        std::filesystem::remove(database.string() + suffix, ec);
        if (ec) Logger::Trace("Error deleting db file");
    }
}

// Names are compared whole and case-sensitively; what matches nothing, such as the program name in
// the first element, is skipped. Main also passes this function to Win32Service::Run, so it can be
// called with another argument list than the process's own.
std::int32_t ProcessArguments(const ArgumentVector& arguments) {
    if (arguments.empty()) return RunModeService;
    LogFolder();
    Logger::Trace("About to process arguments");
    std::int32_t mode = RunModeService;
    for (const auto& argument : arguments) {
        TraceWide(argument);
        if (argument == L"user-mode") {
            mode = RunModeUser;
        } else if (argument == L"okt-inventory-mode") {
            mode = RunModeOktInventory;
        } else if (argument == L"service-nosvc") {
            mode = RunModeServiceNoScm;
        } else if (argument == L"agent-icon") {
            mode = RunModeAgentIcon;
        } else if (argument == L"--reset-log") {
            ResetLogFile();
        } else if (argument == L"--start-paused") {
            PauseForever();
        } else if (argument == L"--reset-db") {
            DeleteDataBaseFile();
        } else if (argument == L"--start-delayed") {
            // Sleeps within the scan: a "--reset-db" placed after this option waits the five
            // seconds, one placed before it has already run.
            Platform::GetClock().SleepFor(kStartDelay);
        } else if (StartsLongerThan(argument, kLogLevelOption)) {
            WriteLogLevelFile(argument);
        }
    }
    // Tests the final mode, not each one seen: "user-mode service-nosvc" ends as
    // RunModeServiceNoScm and leaves the logger's mode alone.
    if (mode == RunModeUser || mode == RunModeOktInventory) {
        if (Logger* logger = Logger::GetInstance()) logger->SetMode(true);
    }
    return mode;
}

std::string ProcessConfigurationForUser(const ArgumentVector& arguments) {
    Logger::Trace("About to process Configuration for User");
    std::string configuration;
    for (const auto& argument : arguments) {
        // An option without a value does not match, so it cannot clear an earlier one:
        // "--configuration=eA==" followed by "--configuration=" still gives "x".
        if (StartsLongerThan(argument, kConfigurationOption)) {
            configuration = Orvena::Common::Base64Decode(
                Orvena::Common::WstringToUtf8_Deprecated(argument.substr(kConfigurationOption.size())));
        }
    }
    // The service hands the configuration over in the environment, which other accounts cannot
    // read; the argument stays accepted from starters that still use it.
    const std::string& variable = Orvena::Common::UserConfigurationVariable;
    // A variable that is set but empty also replaces the argument. The pointer refers to the
    // environment itself, so decoding has to come before unsetenv.
    if (const char* handed = std::getenv(variable.c_str()); handed != nullptr) {
        configuration = Orvena::Common::Base64Decode(handed);
        // The programs this process starts do not inherit it.
        ::unsetenv(variable.c_str());
    }
    return configuration;
}

// Must follow ProcessArguments, or "--reset-log" would wipe these lines, and SetLogNameAndLevel,
// so that the level reported is the one in force.
void FirstMessage() {
    LOG_INF("\n" + kSeparator);
    Logger* logger = Logger::GetInstance();
    if (logger != nullptr) {
        LOG_INF("First message from Orvena.Agent.OCOREService");
    } else {
        Logger::Trace("First message from Orvena.Agent.OCOREService");
    }
    const std::int32_t level = logger != nullptr ? logger->GetLogLevel() : Logger::kDefaultLevel;
    LOG_INF("Log level set to: " + std::to_string(level));
}

// Destroying the logger comes last because both messages above it still need the logging to work.
void Finally(const std::string& reason) {
    LOG_INF(reason + ". Last message.\n" + kSeparator);
    Logger::Trace("Exit point this is my last message");
    if (Logger::GetInstance() != nullptr) Logger::DestroyInstance();
}

void OnNormalExit() { Finally("Normal exit"); }

void OnQuickExit() {
    // Threads may still log: the logger stays.
    LOG_INF(std::string("Normal exit. Last message.\n") + kSeparator);
    Logger::Trace("Exit point this is my last message");
}

void OnTerminate() {
    Finally("Terminate called");
    // A terminate handler must not return. abort also skips the atexit handlers, so OnNormalExit
    // does not write a second last message.
    std::abort();
}

int RunServiceWithoutScm(int argc, char** argv) {
    // The application is destroyed when this function returns, before the exit handlers take the
    // logger down.
    auto application = std::make_unique<Orvena::CORE::ServiceApplication>();
    return application->Entry(argc, argv);
}

int RunOktInventoryMode(int argc, char** argv) {
    auto application = std::make_unique<Orvena::CORE::OktApplication>();
    return application->Entry(argc, argv);
}

int RunUserMode(int argc, char** argv, const std::string& configuration) {
    Orvena::Common::SetThreadName("Orvena.Agent.OCOREService.User");
    auto application = std::make_unique<Orvena::CORE::UserApplication>(configuration);
    return application->Entry(argc, argv);
}
