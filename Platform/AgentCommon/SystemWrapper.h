#pragma once
// The collectors' access to the operating system: commands, environment variables and WMI.
#include <memory>
#include <string>

#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::Common {

class CommandRunner {
public:
    // Runs `command` (split as a Windows command line, never through a shell) and returns what
    // it wrote to its standard output; empty text when it cannot be started.
    static std::string ExecCommand(const std::string& command);
};

class ISystemWrapper {
public:
    virtual std::string RunCommand(const std::string& command) = 0;
    virtual std::string GetEnvironmentVar(const std::string& name) = 0;
    virtual std::unique_ptr<WbemEnumObject> RunWmiQuery(const std::wstring& query) = 0;
    // After the operations, so their slots stay first: collectors own their wrapper and delete
    // it through this interface.
    virtual ~ISystemWrapper() = default;
};

class SystemWrapper final : public ISystemWrapper {
public:
    SystemWrapper();
    SystemWrapper(SystemWrapper&& other) noexcept;
    SystemWrapper& operator=(SystemWrapper&& other) noexcept;
    SystemWrapper(const SystemWrapper&) = delete;
    SystemWrapper& operator=(const SystemWrapper&) = delete;
    ~SystemWrapper() override;

    std::string RunCommand(const std::string& command) override;
    // The variable's value, empty text when it is not set.
    std::string GetEnvironmentVar(const std::string& name) override;
    // Runs the query in ROOT\CIMV2; null when it was refused.
    std::unique_ptr<WbemEnumObject> RunWmiQuery(const std::wstring& query) override;

private:
    // The WMI connection, made on the first query.
    WbemServices* _services = nullptr;
};

class ICommandLineWrapper {
public:
    virtual std::string RunCommand(const std::string& command) = 0;
    virtual ~ICommandLineWrapper() = default;
};

class CommandLineWrapper final : public ICommandLineWrapper {
public:
    std::string RunCommand(const std::string& command) override;
};

std::unique_ptr<ICommandLineWrapper> CreateCommandLineWrapper();

// A wide text as the platform's calls return it, in UTF-8.
std::string Win32StringToUtf8(const std::wstring& text);

}  // namespace Orvena::Common
