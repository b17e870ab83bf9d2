#pragma once
// The agent's process entry: command line, immediate options and run-mode dispatch.
#include <cstdint>
#include <string>
#include <vector>

// Run modes selected by the command line; the last mode argument wins.
enum RunMode : std::int32_t {
    RunModeService = 0,       // no mode argument: the Windows service host
    RunModeServiceNoScm = 1,  // "service-nosvc"
    RunModeUser = 2,          // "user-mode"
    RunModeOktInventory = 3,  // "okt-inventory-mode"
    RunModeAgentIcon = 4,     // "agent-icon": exists for another operating system only
};

using ArgumentVector = std::vector<std::wstring>;

// Each byte of a narrow argument becomes one wide character; empty for a count of 0 or less.
ArgumentVector ToWideArguments(int argc, char** argv);
void CreateAgentFolders();
// Acts on the immediate options in command-line order and returns the run mode.
std::int32_t ProcessArguments(const ArgumentVector& arguments);
// The decoded configuration text of the environment variable Common::UserConfigurationVariable
// (removed from the environment once read), else of the last "--configuration=" argument;
// empty when neither is there.
std::string ProcessConfigurationForUser(const ArgumentVector& arguments);
void WriteLogLevelFile(const std::wstring& argument);
void DeleteDataBaseFile();
void FirstMessage();
void Finally(const std::string& reason);
void OnNormalExit();
// The exit handler of an exit from a running thread (the common library's ExitCurrentProcess):
// it writes the last lines but leaves the logger to the threads still running.
void OnQuickExit();
void OnTerminate();
int RunServiceWithoutScm(int argc, char** argv);
int RunOktInventoryMode(int argc, char** argv);
int RunUserMode(int argc, char** argv, const std::string& configuration);
