/*
 * Exercises the service calls in a process that no manager started, and the channel's text forms
 * for GUIDs and states. The dispatcher tests expect calls to fail by their return value and, where
 * checked, by the last error. The channel tests turn values to text and back, then feed the
 * parsers texts they must refuse.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Services/ServiceChannel.h"
#include "Platform/Windows/Services/ServiceControl.h"

namespace {

using namespace Platform;

void ServiceMain(DWORD, wchar_t**) {}

TEST(DispatcherTest, WithoutTheManagersTokenTheDispatcherGets1063) {
    Orvena::Testing::ScopedPlatformRoot root;
    const SERVICE_TABLE_ENTRYW table[] = {{L"Any", ServiceMain}, {nullptr, nullptr}};
    struct Case {
        const char* token;  // nullptr: no token in the environment
    };
    // Each case sets or clears the variable itself, because the dispatcher call before it has
    // removed it from the environment.
    for (const Case& c : {Case{nullptr}, Case{""}, Case{"0123456789abcdef"}}) {
        if (c.token == nullptr) {
            ::unsetenv(Services::kServiceTokenVariable);
        } else {
            ::setenv(Services::kServiceTokenVariable, c.token, 1);
        }
        // No manager listens, or (a token made up) none that would accept it.
        EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        // The token never reaches this process's children.
        EXPECT_EQ(std::getenv(Services::kServiceTokenVariable), nullptr);
    }
}

TEST(DispatcherTest, CallsOutsideADispatcherFail) {
    const SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"Any", [](DWORD, DWORD, void*, void*) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SERVICE_STATUS status{};
    EXPECT_FALSE(SetServiceStatus(nullptr, &status));
    EXPECT_EQ(RegisterDeviceNotificationW(nullptr, nullptr, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
}

TEST(ServiceChannelTest, GuidsAndStatesRoundTrip) {
    const GUID usb{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    EXPECT_EQ(Services::GuidToText(usb), "{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
    // Lower-case digits must be read as well as the upper-case ones GuidToText writes.
    EXPECT_EQ(Services::GuidFromText("{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), usb);
    // In turn: empty text, a missing closing brace, a digit that is not hexadecimal, and text
    // after the closing brace.
    for (const char* bad : {"", "{A5DCBF10-6530-11D2-901F-00C04FB951ED", "{A5DCBF10-6530-11D2-901F-00C04FB951EX}",
                            "{A5DCBF10-6530-11D2-901F-00C04FB951ED}x"}) {
        EXPECT_FALSE(Services::GuidFromText(bad).has_value()) << bad;
    }
    // Relies on the state codes running without gaps from SERVICE_STOPPED (1) to SERVICE_PAUSED
    // (7).
    for (DWORD state = SERVICE_STOPPED; state <= SERVICE_PAUSED; ++state) {
        EXPECT_EQ(Services::StateFromName(Services::StateName(state)), state);
    }
    EXPECT_FALSE(Services::StateFromName("SLEEPING").has_value());
}

}  // namespace
