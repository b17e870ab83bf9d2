/*
 * Gives a test its own platform root and configuration path, and a listener that records in memory
 * what it receives. The fixture sets the path and resets the diagnostics sections before the test
 * body runs, and clears both afterwards. WriteConfig resets nothing itself, so it has to come
 * before the first read of the configuration.
 */
#pragma once
// What the tracing tests share: a fresh machine with the program's configuration file at a
// path of the test's own, read afresh; a listener that keeps what it is given; file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/Configuration/DiagnosticsSections.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceListener.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVCore::Testing {

inline constexpr const wchar_t* kConfigPath = L"C:\\App\\KVDeploy.exe.config";

class ConfigurationTest : public ::testing::Test {
protected:
    // The member root is constructed before this body runs, so the path is set with the platform
    // root already in place.
    ConfigurationTest() {
        Configuration::CConfigurationManager::SetExeConfigurationPath(std::wstring(kConfigPath));
        Diagnostics::Configuration::ResetDiagnosticsSections();
    }
    // This body runs before root is destroyed, so the process-wide settings are cleared while the
    // platform root still exists.
    ~ConfigurationTest() override {
        Diagnostics::Configuration::ResetDiagnosticsSections();
        Configuration::CConfigurationManager::SetExeConfigurationPath(std::nullopt);
    }

    static void WriteWindowsFile(const std::wstring& windowsPath, const std::string& content) {
        const std::filesystem::path path = Platform::MapPath(windowsPath);
        std::filesystem::create_directories(path.parent_path());
        Orvena::Testing::WriteFile(path, content);
    }
    static std::string ReadWindowsFile(const std::wstring& windowsPath) {
        return Orvena::Testing::ReadFile(Platform::MapPath(windowsPath));
    }
    static bool WindowsFileExists(const std::wstring& windowsPath) {
        return std::filesystem::exists(Platform::MapPath(windowsPath));
    }
    // The body goes in unchanged between the root tags, so it must be well-formed XML content.
    static void WriteConfig(const std::string& body) {
        WriteWindowsFile(kConfigPath, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n" + body +
                                          "\n</configuration>\n");
    }

    Orvena::Testing::ScopedPlatformRoot root;
};

// Keeps every line and the source name it came with.
class CaptureListener final : public Diagnostics::CTraceListener {
public:
    explicit CaptureListener(const wchar_t* name = L"capture") : CTraceListener(name) {}
    // Does nothing, so captured lines stay readable after a source has dropped the listener.
    void Close() override {}
    // The three lists grow together under one lock, so an index means the same event in each, even
    // when several threads trace.
    void WriteEvent(const Diagnostics::CTraceEventInfo& event, std::wstring_view sourceName,
                    Diagnostics::TraceEventKind kind, std::int32_t id, std::wstring_view message) override {
        std::lock_guard guard(m_lock);
        m_lines.push_back(m_formatter.Format(event, sourceName, kind, id, message));
        m_messages.emplace_back(message);
        m_sources.emplace_back(sourceName);
    }
    // Returns a copy made under the lock, which the caller can go through while other threads
    // write.
    std::vector<std::wstring> Messages() {
        std::lock_guard guard(m_lock);
        return m_messages;
    }
    std::vector<std::wstring> Sources() {
        std::lock_guard guard(m_lock);
        return m_sources;
    }
    std::vector<std::wstring> Lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    Diagnostics::CTraceFormatter m_formatter;
    std::vector<std::wstring> m_lines;
    std::vector<std::wstring> m_messages;
    std::vector<std::wstring> m_sources;
};

}  // namespace KVCore::Testing
