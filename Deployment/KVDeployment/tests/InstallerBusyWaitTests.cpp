/*
 * Checks how WaitIfInstallerBusy polls the update installer: the result it returns, the seconds it
 * reports and the pauses it takes. A clock that only pretends to sleep stands in for the real one,
 * so a twelve-hour wait passes in virtual time. The installer's state comes from marker files
 * under windows/update in a temporary platform root, and they have to be written before the call.
 */
#include "Deployment/KVDeployment/InstallerBusyWait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/ComClasses.h"

namespace KVDeployment {
namespace {

// Virtual time that keeps every pause it was asked for.
class RecordingClock final : public Platform::Clock {
public:
    SystemTime Now() const override {
        std::lock_guard guard(m_lock);
        return m_start + m_elapsed;
    }
    SteadyTime SteadyNow() const override {
        std::lock_guard guard(m_lock);
        return SteadyTime() + m_elapsed;
    }
    // Returns without sleeping: the pause is logged and virtual time moves on by it, so the next
    // Now() already sees the later time. The log drops fractions of a second, while m_elapsed
    // keeps the full duration.
    bool SleepFor(Duration duration, std::stop_token = {}) override {
        std::lock_guard guard(m_lock);
        m_pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
        m_elapsed += duration;
        return true;
    }
    std::vector<std::int64_t> Pauses() const {
        std::lock_guard guard(m_lock);
        return m_pauses;
    }

protected:
    Duration RealWaitSlice(Duration) const override { return std::chrono::milliseconds(1); }

private:
    // Mutable because the const readers lock it too. It guards m_elapsed and m_pauses, which
    // SleepFor changes together.
    mutable std::mutex m_lock;
    // 2026-03-01T00:00:00Z
    SystemTime m_start{std::chrono::seconds(1'772'323'200)};
    Duration m_elapsed{};
    std::vector<std::int64_t> m_pauses;
};

class InstallerBusyWaitTest : public ::testing::Test {
protected:
    void Update(const char* name, const std::string& content = "") {
        std::filesystem::create_directories(root.Path() / "windows" / "update");
        Orvena::Testing::WriteFile(root.Path() / "windows" / "update" / name, content);
    }

    Orvena::Testing::ScopedPlatformRoot root;
    // Must stay declared before scopedClock, whose initializer uses it.
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    Platform::ScopedClock scopedClock{clock};
};

TEST_F(InstallerBusyWaitTest, Outcomes) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
        Platform::HRESULT result;
        std::uint32_t seconds;
        std::size_t pauses;
    };
    // In the second row the installer is busy until second 5: after pauses of 2 and 4 seconds the
    // clock stands at 6, hence 6 seconds and 2 pauses. In the last row a failing busy query counts
    // as idle, although the busy marker is present.
    const Case cases[] = {
        {"idle", {}, 0, 0, 0},
        {"idle during the 4-second pause", {{"installer.busy", "2026-03-01T00:00:05Z"}}, 0, 6, 2},
        {"busy for good", {{"installer.busy", ""}}, kInstallerStillBusy, 43'200, 56},
        {"get_IsBusy fails", {{"installer.busy", ""}, {"isbusy.fails", ""}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root and clock for each row keep marker files and elapsed time from carrying over
        // into the next one.
        Orvena::Testing::ScopedPlatformRoot machine;
        auto caseClock = std::make_shared<RecordingClock>();
        Platform::ScopedClock scoped(caseClock);
        for (const auto& [file, content] : c.files) {
            std::filesystem::create_directories(machine.Path() / "windows" / "update");
            Orvena::Testing::WriteFile(machine.Path() / "windows" / "update" / file, content);
        }
        // No row expects 99, so a call that leaves the output untouched fails.
        std::uint32_t seconds = 99;
        EXPECT_EQ(WaitIfInstallerBusy(seconds), c.result);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(caseClock->Pauses().size(), c.pauses);
    }
}

TEST_F(InstallerBusyWaitTest, PausesGrowToFifteenMinutesAndFillTwelveHours) {
    Update("installer.busy");
    std::uint32_t seconds = 0;
    EXPECT_EQ(WaitIfInstallerBusy(seconds), kInstallerStillBusy);
    // The pause doubles from 2 to 512 seconds, 1,022 in sum. The next step is held at 900, and 46
    // of those add 41,400. That leaves 43,200 - 42,422 = 778 seconds, so the last pause is cut to
    // end exactly at twelve hours.
    std::vector<std::int64_t> expected{2, 4, 8, 16, 32, 64, 128, 256, 512};
    expected.insert(expected.end(), 46, 900);
    expected.push_back(778);
    EXPECT_EQ(clock->Pauses(), expected);
    EXPECT_EQ(seconds, 43'200u);
}

TEST_F(InstallerBusyWaitTest, MissingAgentIsTracedAndReturned) {
    Update("absent");
    Testing::DeployTraceCapture trace;
    // Starts non-zero to show that the output is reset even when the installer object cannot be
    // created.
    std::uint32_t seconds = 5;
    EXPECT_EQ(WaitIfInstallerBusy(seconds), Platform::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(seconds, 0u);
    EXPECT_TRUE(clock->Pauses().empty());
    bool traced = false;
    for (const auto& line : trace.Lines()) {
        const std::string text = Testing::Narrow(line);
        // All three parts must stand in the same trace line; parts spread over several lines do
        // not count.
        traced = traced || (text.find(" E ") != std::string::npos && text.find("Win32 exception: ") != std::string::npos &&
                            text.find("Could not create instance of Windows Update Installer") != std::string::npos);
    }
    EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace KVDeployment
