#pragma once
// What the option reader tests share: a reader over a document given as text, and a capture of
// the "KVN.Deploy" trace.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment::Testing {

// A reader standing on the document's root element.
class DocumentReader {
public:
    explicit DocumentReader(std::string text)
        : m_text(std::move(text)), m_stream(m_text.data(), static_cast<std::uint32_t>(m_text.size())), m_reader(m_stream) {
        m_reader.GetState();
    }
    KVXml::CXmlReader& operator*() { return m_reader; }

private:
    std::string m_text;
    KVCore::IO::CReadOnlyRefMemoryStream m_stream;
    KVXml::CXmlReader m_reader;
};

// Calls `action` when the "KVN.Deploy" source traces `message`, as the trace is written: a test
// reaches in between two steps of a run this way.
class TraceHook final : public KVCore::Diagnostics::CTraceListener {
public:
    TraceHook(std::wstring message, std::function<void()> action)
        : CTraceListener(L"hook"), m_message(std::move(message)), m_action(std::move(action)) {}
    void Close() override {}
    void WriteEvent(const KVCore::Diagnostics::CTraceEventInfo&, std::wstring_view, KVCore::Diagnostics::TraceEventKind,
                    std::int32_t, std::wstring_view message) override {
        if (message == m_message) m_action();
    }

private:
    std::wstring m_message;
    std::function<void()> m_action;
};

// Every "KVN.Deploy" event of the scope, at every level; a hook, when given, hears each first.
class DeployTraceCapture {
public:
    explicit DeployTraceCapture(std::shared_ptr<TraceHook> hook = nullptr)
        : m_listener(std::make_shared<KVCore::Testing::CaptureListener>()) {
        auto& source = KVCore::Diagnostics::TraceSources::Deploy();
        source.GetSwitch()->SetLevel(KVCore::Diagnostics::SourceLevels::All);
        if (hook) {
            source.ReplaceListeners({std::move(hook), m_listener});
        } else {
            source.ReplaceListeners({m_listener});
        }
    }
    ~DeployTraceCapture() { KVCore::Diagnostics::TraceSources::Deploy().ClearListeners(); }
    std::vector<std::wstring> Lines() { return m_listener->Lines(); }
    std::vector<std::wstring> Messages() { return m_listener->Messages(); }

private:
    std::shared_ptr<KVCore::Testing::CaptureListener> m_listener;
};

// The message of the exception `call` throws as `Exception`, or a failure.
template <class Exception, class Call>
std::wstring MessageOf(Call&& call) {
    try {
        call();
    } catch (const KVCore::CException& e) {
        // One handler, so that `Exception` may be the base class itself. (The base class without a
        // cast: g++ at -O2 reads the failure branch behind a cast to the same class as a null `e`.)
        if constexpr (std::is_same_v<Exception, KVCore::CException>) {
            return e.GetMessage();
        } else {
            if (const auto* expected = dynamic_cast<const Exception*>(&e)) return expected->GetMessage();
            ADD_FAILURE() << "other exception: " << KVCore::CString::ToMultiByte(e.ToString());
            return {};
        }
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The exception `call` throws as `Exception`; none (with a failure) when it throws nothing.
template <class Exception, class Call>
std::optional<Exception> Caught(Call&& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

inline std::string Narrow(const std::wstring& text) { return KVCore::CString::ToMultiByte(text); }

}  // namespace KVDeployment::Testing
