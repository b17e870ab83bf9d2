/*
 * Drives TrayIcon against the platform's notification area and checks what a user would meet
 * there: the icon, its menu texts and what a click runs. The tests put their process into one
 * session, start icons, read them back through Icons and send mouse messages to their windows,
 * with a preset menu choice made in the user's place. Since a click sent with SendMessageW returns
 * after the icon's thread has handled it, results can be checked at once. Further tests cover two
 * icons at once and a hung action under a clock moved by hand.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CORE/Business/TrayIcon/TrayIcon.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/Sessions/SessionTable.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/Ui/NotificationArea.h"
#include "Platform/Windows/Ui/UiTesting.h"
#include "Platform/Windows/Ui/WinUser.h"

namespace Orvena::CORE {
namespace {

using namespace std::chrono_literals;
using Testing::Eventually;
namespace Area = Platform::NotificationArea;

constexpr std::uint32_t kSession = 4;

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Sessions::WriteSessionTable({{kSession, static_cast<std::uint32_t>(::getuid()), "", ""}});
        Platform::Sessions::RecordProcessSession(::getpid(), kSession);
    }
    // The menu choice outlives a test, so it is cleared here; otherwise the next test's menu would
    // choose an entry unasked.
    void TearDown() override { Platform::UiTesting::SetMenuChoice(nullptr); }

    static std::vector<Area::Icon> Icons() { return Area::Icons(kSession); }

    // A click as the shell reports it to the icon's window; returns once the icon's thread has
    // handled it.
    static void Click(const Area::Icon& icon, Platform::UINT mouse) {
        (void)Platform::SendMessageW(reinterpret_cast<Platform::HWND>(icon.window), icon.callbackMessage, icon.id,
                                     static_cast<Platform::LPARAM>(mouse));
    }

    // Chooses the menu's entry of position 0 whenever a menu opens.
    static void ChooseFirstEntry() {
        // Reads the entry's id from the open menu, since the choice must be given as an id and not
        // as a position. A menu without an entry at 0 gives 0, which means nothing chosen.
        Platform::UiTesting::SetMenuChoice([](Platform::HMENU menu, Platform::HWND) -> Platform::UINT_PTR {
            Platform::MENUITEMINFOW entry;
            entry.cbSize = sizeof(entry);
            entry.fMask = Platform::MIIM_ID;
            return Platform::GetMenuItemInfoW(menu, 0, Platform::TRUE, &entry) ? entry.wID : 0;
        });
    }

    Testing::CapturedAgentLog log;
};

TEST_F(TrayIconTest, StartShowsTheIconWithItsMenuAndStopTakesEverythingAway) {
    const std::size_t windowsBefore = Platform::UiTesting::WindowCount();
    TrayIcon icon("", "Orvena Agent 9.25.1.0", "Tests.StartStop", nullptr);
    ASSERT_TRUE(icon.StartAsync());
    EXPECT_FALSE(icon.StartAsync());
    auto icons = Icons();
    ASSERT_EQ(icons.size(), 1U);
    EXPECT_EQ(icons[0].menu, std::vector<std::string>{"Orvena Agent 9.25.1.0"});
    EXPECT_EQ(icons[0].callbackMessage, Platform::WM_USER + 1);
    EXPECT_FALSE(icons[0].image);  // an empty path gives no image, the icon is there all the same
    EXPECT_TRUE(Platform::UiTesting::IsClassRegistered(L"Tests.StartStop"));

    icon.Stop();
    EXPECT_FALSE(icon.IsRunning());
    EXPECT_TRUE(Icons().empty());
    EXPECT_FALSE(Platform::UiTesting::IsClassRegistered(L"Tests.StartStop"));
    EXPECT_EQ(Platform::UiTesting::WindowCount(), windowsBefore);
    EXPECT_TRUE(log.Contains("About to destroy menuHandle"));

    // Stopped, it starts again.
    ASSERT_TRUE(icon.StartAsync());
    EXPECT_EQ(Icons().size(), 1U);
    icon.Stop();
    EXPECT_TRUE(Icons().empty());
}

TEST_F(TrayIconTest, StopOnAnIconNeverStartedOnlyLogs) {
    TrayIcon icon("core.ico", "label", "Tests.NeverStarted", nullptr);
    icon.Stop();
    EXPECT_TRUE(log.Contains("TrayIcon is not running, don't need to stop"));
    EXPECT_TRUE(Icons().empty());
}

TEST_F(TrayIconTest, LeftAndRightClicksRunTheChosenEntrysAction) {
    std::atomic<int> runs{0};
    TrayIcon icon("", "label", "Tests.Clicks", [&] { ++runs; });
    ASSERT_TRUE(icon.StartAsync());
    const auto icons = Icons();
    ASSERT_EQ(icons.size(), 1U);

    // Nothing chosen, or another mouse message: nothing runs.
    Click(icons[0], Platform::WM_RBUTTONUP);
    ChooseFirstEntry();
    Click(icons[0], Platform::WM_MOUSEMOVE);
    Click(icons[0], Platform::WM_LBUTTONDOWN);
    Click(icons[0], Platform::WM_LBUTTONUP);
    // Of the four mouse messages so far one counts: the first right click came before a choice was
    // set, and moving or pressing runs nothing.
    EXPECT_EQ(runs.load(), 1);
    Click(icons[0], Platform::WM_RBUTTONUP);
    EXPECT_EQ(runs.load(), 2);
    // A command below the menu's ids is not the menu's.
    ASSERT_TRUE(Platform::PostMessageW(reinterpret_cast<Platform::HWND>(icons[0].window), Platform::WM_COMMAND, 999, 0));
    // PostMessageW returns before the command is handled, so the count is read once Stop has ended
    // the thread.
    icon.Stop();
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(TrayIconTest, AnEntryWithoutActionDoesNothingWhenChosen) {
    TrayIcon icon("", "label", "Tests.NoAction", nullptr);
    ASSERT_TRUE(icon.StartAsync());
    ChooseFirstEntry();
    Click(Icons().at(0), Platform::WM_LBUTTONUP);
    icon.Stop();
    EXPECT_TRUE(Icons().empty());
}

TEST_F(TrayIconTest, MenuTextsGiveSeparatorsNoEntryOrACutLabel) {
    const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    struct Case {
        std::string text;
        std::vector<std::string> menu;
    };
    // The label holds at most 511 UTF-16 units. In the last case 509 letters and the pair's two
    // units make exactly 511, so the pair stays and the tail goes.
    const std::vector<Case> cases = {
        {"-", {"-"}},
        {"", {}},
        {std::string(600, 'a'), {std::string(511, 'a')}},
        // The cut would fall between the halves of the pair at units 510 and 511: it goes whole.
        {std::string(510, 'b') + pair + "tail", {std::string(510, 'b')}},
        {std::string(509, 'c') + pair + "tail", {std::string(509, 'c') + pair}},
    };
    for (const auto& test : cases) {
        // The same type is used in each round; that works as Stop has removed the window class of
        // the round before.
        TrayIcon icon("", test.text, "Tests.Texts", nullptr);
        ASSERT_TRUE(icon.StartAsync());
        const auto icons = Icons();
        ASSERT_EQ(icons.size(), 1U);
        EXPECT_EQ(icons[0].menu, test.menu) << test.text.size();
        icon.Stop();
    }
}

TEST_F(TrayIconTest, TwoIconsOnTwoThreadsWorkAtOnce) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    TrayIcon one("", "one", "Tests.One", [&] { ++first; });
    TrayIcon two("", "two", "Tests.Two", [&] { ++second; });
    auto started = std::async(std::launch::async, [&] { return one.StartAsync(); });
    ASSERT_TRUE(two.StartAsync());
    ASSERT_TRUE(started.get());
    auto icons = Icons();
    ASSERT_EQ(icons.size(), 2U);
    ChooseFirstEntry();
    for (const auto& icon : icons) {
        Click(icon, Platform::WM_LBUTTONUP);
        // The test relies on no order of the icons, so the menu text tells them apart; the extra
        // click on "two" gives the counts 1 and 2 and shows that a click reaches its own icon's
        // action.
        if (icon.menu == std::vector<std::string>{"two"}) Click(icon, Platform::WM_LBUTTONUP);
    }
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 2);
    one.Stop();
    icons = Icons();
    ASSERT_EQ(icons.size(), 1U);
    EXPECT_EQ(icons[0].menu, std::vector<std::string>{"two"});
    two.Stop();
    EXPECT_TRUE(Icons().empty());
}

TEST_F(TrayIconTest, StopReturnsAtItsLimitWhenTheIconThreadHangs) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock scopedClock(clock);
    // Declared before the icon and so destroyed after it: the icon's destructor waits for a thread
    // whose action uses these.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    TrayIcon icon("", "label", "Tests.Hang", [&] {
        entered = true;
        released.wait();
    });
    ASSERT_TRUE(icon.StartAsync());
    ChooseFirstEntry();
    const auto hung = Icons().at(0);
    // Posted and not sent: SendMessageW would wait for the hung action and block the test itself.
    ASSERT_TRUE(Platform::PostMessageW(reinterpret_cast<Platform::HWND>(hung.window), hung.callbackMessage, hung.id,
                                       Platform::WM_LBUTTONUP));
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));

    auto stopped = std::async(std::launch::async, [&] { icon.Stop(); });
    // 200 ms of real time pass while the manual clock stands still, so Stop's deadline does not
    // come nearer.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    // Stop's limit is 10 s from its start and it ends at now >= deadline, so exactly 10 s is
    // enough.
    clock->Advance(10s);
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    // The action still blocks the thread, which clears the flag as its last step.
    EXPECT_TRUE(icon.IsRunning());

    // Once the action returns, the thread sees its stop signal and takes the icon away.
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return !icon.IsRunning(); }));
    EXPECT_TRUE(Icons().empty());
}

}  // namespace
}  // namespace Orvena::CORE
