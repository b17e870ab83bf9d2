/*
 * Tests the batch deployer from end to end and its parts alone, inside a temporary machine root.
 * Most tests write a batch file whose lines call a helper program that sends status frames to a
 * mailslot; the deployer runs the file, listens on that mailslot and derives its exit code from
 * the frames. Others hand frames straight to the reader, or call the file preparation and compare
 * the bytes on disk. Waiting is tested with replaced clocks, so five seconds need not really pass.
 * The fixture creates the interpreter and the sandbox folder, which a test that changes the root
 * must create again.
 */
#include "Deployment/KVDeploy/BatchDeployer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeploy {
namespace {

namespace fs = std::filesystem;
using KVDeployment::Testing::DeployTraceCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const wchar_t* kSandbox = L"C:\\Sandbox";
// Ends in the same id that Batch() writes into the file. The two must stay equal, or the frames go
// to a mailslot on which nobody listens.
constexpr const char* kMailSlot = "KVPatchStatusIPC_5d0c3f1e-7a2b-4c6d-8e9f-a0b1c2d3e4f5";

// One line of a batch file that sends a status frame.
std::string Send(const std::string& mailSlot, int type, int status, int size = 54) {
    // The sender's path is quoted for the shell, as it may contain spaces. The default of 54 bytes
    // is long enough to be accepted, while the tests below show 53 being refused.
    return std::string("'") + KVDEPLOY_STATUS_SENDER + "' " + mailSlot + " " + std::to_string(type) + " " +
           std::to_string(status) + " " + std::to_string(size) + "\n";
}

// Builds the frame the reader expects: the type in bytes 0 to 3 and the status in bytes 36 to 39,
// both with the lowest byte first, and zeros elsewhere. Frame(5, 99) has 5 at index 0 and 99 at
// index 36. `size` must be at least 40, since index 39 is written.
std::string Frame(std::uint32_t type, std::uint32_t status, std::size_t size = 54) {
    std::string frame(size, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>(type >> (8 * i));
        frame[36 + i] = static_cast<char>(status >> (8 * i));
    }
    return frame;
}

class BatchDeployerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is a member and so exists before SetUp runs, which lets both calls work inside
        // it.
        Orvena::Testing::InstallCommandInterpreter();
        fs::create_directories(Platform::MapPath(kSandbox));
    }

    static fs::path Host(const std::wstring& name) { return Platform::MapPath(std::wstring(kSandbox) + L"\\" + name); }
    static void WriteBatch(const std::string& content, const std::wstring& name = L"deploy.bat") {
        Orvena::Testing::WriteFile(Host(name), content);
    }
    // A batch file of the deployment `kMailSlot` names, whose lines follow.
    static std::string Batch(const std::string& lines) {
        // The leading # makes the shell skip the line, while the deployer still finds the id in
        // it.
        return "# Set DEPLOYMENTID=5d0c3f1e-7a2b-4c6d-8e9f-a0b1c2d3e4f5\r\n" + lines;
    }

    Orvena::Testing::RestoredCurrentFolder m_currentFolder;
    Orvena::Testing::ScopedPlatformRoot m_root;
};

// Each row is a whole run. A reboot frame of type 1 sets 3010 and the later frame of type 5 ends
// the run without taking it back. Refused frames change nothing and do not stop the run, and once
// a final frame has come the interpreter's own exit code, 7 in one row, no longer counts.
TEST_F(BatchDeployerTest, StatusFramesDecideTheExitCode) {
    const struct {
        const char* name;
        std::string lines;
        std::int32_t code;
    } cases[] = {
        {"reboot pending, then finished", Send(kMailSlot, 1, 6) + Send(kMailSlot, 5, 99), 3010},
        {"failed patch, then finished", Send(kMailSlot, 2, 1) + Send(kMailSlot, 5, 99), Platform::ERROR_SUCCESS},
        {"external reboot requested", Send(kMailSlot, 1, 5) + Send(kMailSlot, 5, 35), 3010},
        {"reboot tool pending", Send(kMailSlot, 5, 34), Platform::ERROR_SUCCESS},
        {"53-byte frame changes nothing", Send(kMailSlot, 1, 6, 53) + Send(kMailSlot, 5, 99), Platform::ERROR_SUCCESS},
        {"unknown type and machine status rejected",
         Send(kMailSlot, 1, 6) + Send(kMailSlot, 3, 99) + Send(kMailSlot, 5, 36) + Send(kMailSlot, 5, 99), 3010},
        {"final frame sent last, interpreter fails", Send(kMailSlot, 1, 4) + Send(kMailSlot, 5, 99) + "exit 7\n", Platform::ERROR_SUCCESS},
        {"patch failed, final frame longer than needed", Send(kMailSlot, 1, 1) + Send(kMailSlot, 5, 99, 400), Platform::ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBatch(Batch(c.lines));
        // A new capture for each row, so that messages of an earlier run cannot satisfy the checks
        // of this one.
        DeployTraceCapture trace;
        EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox), c.code);
        EXPECT_THAT(trace.Messages(), Contains(L"Listening on 'KVPatchStatusIPC_5d0c3f1e-7a2b-4c6d-8e9f-a0b1c2d3e4f5'."));
        EXPECT_THAT(trace.Messages(), Contains(L"Returning '" + std::to_wstring(c.code) + L"' to caller."));
    }
}

TEST_F(BatchDeployerTest, NoFinalFrameFailsEvenWhenTheScriptSucceeds) {
    // The wait for a frame still in flight runs on a fast clock: five seconds pass in five ms.
    const auto previous = Platform::SetClock(std::make_shared<Platform::FastClock>(1000, std::chrono::system_clock::now()));
    // This reboot frame would lead to 3010 if a final frame followed. Without one, neither it nor
    // the script's exit code 0 saves the run from the failure code.
    WriteBatch(Batch(Send(kMailSlot, 1, 5) + "exit 0\n"));
    DeployTraceCapture trace;
    EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox), kBatchInstallFailure);
    EXPECT_THAT(trace.Messages(), Contains(L"Script interpreter returned '0'."));
    bool timedOut = false;
    for (const auto& message : trace.Messages()) timedOut |= message.find(L"Timed out waiting for final status") != std::wstring::npos;
    EXPECT_TRUE(timedOut);
    // The checks above are EXPECTs, which do not leave the test, so a failed one still lets the
    // clock be put back for the tests that follow.
    Platform::SetClock(previous);
}

// A clock that moves only when told to and counts the waits begun on it: once a wait has begun,
// its deadline is fixed, so a test moves time knowing where that deadline lies.
class SteppedClock final : public Platform::Clock {
public:
    SystemTime Now() const override { return SystemTime{} + Offset(); }
    SteadyTime SteadyNow() const override { return SteadyTime{} + Offset(); }
    // Ignores the requested length and returns one real millisecond, so a waiting thread looks at
    // the stepped time again and again and soon notices an Advance. The count tells the test that
    // a wait has begun.
    Duration RealWaitSlice(Duration) const override {
        ++m_waits;
        return std::chrono::milliseconds(1);
    }
    void Advance(Duration by) { m_offset += by.count(); }
    bool Waited() const { return m_waits > 0; }

private:
    Duration Offset() const { return Duration(m_offset.load()); }
    // Both members are atomic because the test thread and the waiting thread use them at the same
    // time. The counter is mutable as it grows inside a const override.
    std::atomic<Duration::rep> m_offset{0};
    mutable std::atomic<std::size_t> m_waits{0};
};

// Once the interpreter has ended, its final frame may still be in flight for 5 s: one that comes
// a millisecond before they are over gives the code, and without one the wait ends at 5 s, not
// a millisecond before.
TEST_F(BatchDeployerTest, TheFinalFrameIsAwaitedFiveSecondsAndNoLonger) {
    const std::chrono::milliseconds grace(CKVBatchDeployer::kFinalFrameGraceMilliseconds);
    EXPECT_EQ(grace, std::chrono::seconds(5));
    for (const bool frameComes : {true, false}) {
        SCOPED_TRACE(frameComes ? "the final frame a millisecond before the end" : "no final frame");
        const auto clock = std::make_shared<SteppedClock>();
        Platform::ScopedClock installed(clock);
        CDeployStatusReader reader(L"KVPatchStatusIPC_grace");
        // The wait runs on its own thread so the test can move the clock meanwhile. A future from
        // std::async joins its thread when destroyed, and being declared last it goes before the
        // reader and the clock which that thread uses.
        auto waiting = std::async(std::launch::async, [&] { return reader.WaitForFinalCode(CKVBatchDeployer::kFinalFrameGraceMilliseconds); });
        // Time may move only after the wait has begun. An earlier Advance would shift the deadline
        // along with it, and the 4999 ms below would no longer lie just before the end.
        ASSERT_TRUE(Orvena::Testing::Eventually([&] { return clock->Waited(); }, std::chrono::seconds(10)));
        clock->Advance(grace - std::chrono::milliseconds(1));
        // One hundred real milliseconds give the waiting thread many slices in which to end too
        // early, with the stepped clock standing at 4999 ms.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "ended before its 5 s";
        if (frameComes) {
            const std::string frame = Frame(5, 99);
            reader.MessageReceived(std::vector<std::uint8_t>(frame.begin(), frame.end()));
            // The code is 0 because no earlier frame asked for a reboot.
            EXPECT_EQ(waiting.get(), 0);
        } else {
            // The clock now stands at exactly 5000 ms. The exception arises on the other thread
            // and reaches the test through get().
            clock->Advance(std::chrono::milliseconds(1));
            EXPECT_THAT(KVDeployment::Testing::MessageOf<KVCore::CInvalidOperationException>([&] { waiting.get(); }),
                        HasSubstr(L"Timed out waiting for final status"));
        }
    }
}

TEST_F(BatchDeployerTest, FileWithoutDeploymentIdListensOnTheGlobalMailSlot) {
    // The lower-case "set" keeps this line from counting as an id, so the frames have to go to the
    // global mailslot to be heard.
    WriteBatch("set DEPLOYMENTID=lower-case is no id\r\n" + Send("KVPatchStatusIPC_global", 1, 6) +
               Send("KVPatchStatusIPC_global", 5, 99));
    DeployTraceCapture trace;
    EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox), 3010);
    EXPECT_THAT(trace.Messages(), Contains(L"Listening on 'KVPatchStatusIPC_global'."));
}

TEST_F(BatchDeployerTest, FailuresBeforeTheFinalFrameGive1603) {
    DeployTraceCapture trace;
    EXPECT_EQ(CKVBatchDeployer()(L"absent.bat", kSandbox), kBatchInstallFailure);

    WriteBatch(Batch(Send(kMailSlot, 5, 99)));
    // With the interpreter gone, the batch file exists but cannot be started. The first run above
    // fails earlier, because its file is absent.
    fs::remove(Platform::MapPath(L"C:\\Windows\\System32\\cmd.exe"));
    EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox), kBatchInstallFailure);
    EXPECT_THAT(trace.Messages(), Contains(L"Returning '1603' to caller."));
    // Called directly, the command runner throws, whereas the deployer turns its failures into
    // 1603.
    EXPECT_THAT(KVDeployment::Testing::MessageOf<KVCore::CInvalidOperationException>([] { RunCommand(L"", kSandbox); }),
                HasSubstr(L"Missing batch file"));
}

// The status mailslot's socket path must stay under 108 bytes: a batch run below a root of the
// longest length that leaves it room runs as any other; below a root one byte longer it ends at
// its start with 1603 and a line that names the limit, the batch file not run.
TEST_F(BatchDeployerTest, AMachineRootTooLongForTheStatusMailslotEndsTheRunNamingTheLimit) {
    // The 2 stands for the separator and at least one 'r'. With a limit of 48, a root of 46 bytes
    // just fits: 47 with the slash, 48 with one letter. A longer one would leave rootOfSize no
    // letter to add.
    if (m_root.Path().string().size() + 2 > Platform::kLongestMailslotRoot) {
        GTEST_SKIP() << "the temporary folder's root " << m_root.Path() << " leaves no room for a root of 48 bytes below it";
    }
    const auto rootOfSize = [&](std::size_t size) {
        const std::string start = m_root.Path().string() + "/";
        return fs::path(start + std::string(size - start.size(), 'r'));
    };
    const struct {
        std::size_t rootBytes;
        std::int32_t code;
    } cases[] = {{48, 3010}, {49, kBatchInstallFailure}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rootBytes);
        const fs::path root = rootOfSize(c.rootBytes);
        ASSERT_EQ(root.string().size(), c.rootBytes);
        ASSERT_EQ(::setenv("PLATFORM_ROOT", root.c_str(), 1), 0);
        // The new root is empty, so what SetUp did has to be done again below it.
        Orvena::Testing::InstallCommandInterpreter();
        fs::create_directories(Platform::MapPath(kSandbox));
        // The batch file creates "ran" in the sandbox as its last step, which proves whether the
        // interpreter got to run it.
        WriteBatch(Batch(Send(kMailSlot, 1, 6) + Send(kMailSlot, 5, 99)) + "touch ran\n");
        DeployTraceCapture trace;
        const std::int32_t code = CKVBatchDeployer()(L"deploy.bat", kSandbox);
        // Looked up while the variable still names the long root, because Host() maps through it.
        // The variable is then put back before the checks.
        const bool ran = fs::exists(Host(L"ran"));
        ASSERT_EQ(::setenv("PLATFORM_ROOT", m_root.Path().c_str(), 1), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(ran, c.code == 3010);
        if (c.code != 3010) {
            EXPECT_THAT(trace.Messages(), Contains(HasSubstr(L"is 49 bytes long: a batch run needs one of at most 48 bytes, "
                                                             L"as the socket path of its status mailslot")));
        }
    }
}

TEST_F(BatchDeployerTest, StagedBatchFileAndPatchesComeIntoTheSandbox) {
    const fs::path staging = Platform::MapPath(L"C:\\Staging");
    // The first line ends the script before it sends a frame if the patch is not beside it, so
    // 3010 also proves that the patch was there when the script ran.
    Orvena::Testing::WriteFile(staging / "deploy.bat", Batch("test -f patch.msu || exit 1\n" + Send(kMailSlot, 1, 6) +
                                                              Send(kMailSlot, 5, 99)));
    Orvena::Testing::WriteFile(staging / "patch.msu", "patch");
    EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox, L"C:\\Staging"), 3010);
    EXPECT_TRUE(fs::exists(Host(L"patch.msu")));
    EXPECT_TRUE(fs::exists(staging / "deploy.bat"));  // copied: the staging folder stays as it was

    // Removing both files forces the second run to bring them in again, this time by moving.
    fs::remove(Host(L"patch.msu"));
    fs::remove(Host(L"deploy.bat"));
    EXPECT_EQ(CKVBatchDeployer()(L"deploy.bat", kSandbox, L"C:\\Staging", true), 3010);
    EXPECT_FALSE(fs::exists(staging));  // moved, and the emptied folder removed
}

TEST_F(BatchDeployerTest, PathToFixesIsRewrittenOnlyInItsExactForm) {
    const std::string input =
        "Set DEPLOYMENTID=\r\n"  // no id on this line: the next one counts
        "Set DEPLOYMENTID=d\xC3\xA9ploiement 7\r\n"
        "Set PATHTOFIXES=.\\\r\n"
        "set PATHTOFIXES=.\\\r\n"
        "Set PATHTOFIXES=.\\\n"
        "Set PATHTOFIXES=..\\\r\n"
        "echo Set PATHTOFIXES=.\\\r\n"
        "Set PATHTOFIXES=.\\\r\n";
    const std::wstring sandbox = L"C:\\Sandb\u00f6x \u65e5\u672c";
    fs::create_directories(Platform::MapPath(sandbox));
    Orvena::Testing::WriteFile(Platform::MapPath(sandbox + L"\\deploy.bat"), input);

    // The id comes back decoded and without its line ending, and the empty one before it is passed
    // over.
    EXPECT_EQ(PrepareBatchFile(L"deploy.bat", sandbox), L"d\u00e9ploiement 7");
    const std::string path = "C:\\Sandb\xC3\xB6x \xE6\x97\xA5\xE6\x9C\xAC";
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(sandbox + L"\\deploy.bat")),
              "Set DEPLOYMENTID=\r\n"
              "Set DEPLOYMENTID=d\xC3\xA9ploiement 7\r\n"
              "Set PATHTOFIXES=" + path + "\\\r\n"
              "set PATHTOFIXES=.\\\r\n"
              "Set PATHTOFIXES=.\\\n"
              "Set PATHTOFIXES=..\\\r\n"
              "echo Set PATHTOFIXES=" + path + "\\\r\n"
              "Set PATHTOFIXES=" + path + "\\\r\n");

    // A file with neither an id nor a path line keeps its bytes and yields no id, which in turn
    // selects the global mailslot.
    Orvena::Testing::WriteFile(Platform::MapPath(sandbox + L"\\plain.bat"), "echo nothing to change\n");
    EXPECT_EQ(PrepareBatchFile(L"plain.bat", sandbox), std::nullopt);
    EXPECT_EQ(Orvena::Testing::ReadFile(Platform::MapPath(sandbox + L"\\plain.bat")), "echo nothing to change\n");
    EXPECT_EQ(BatchMailSlotName(std::nullopt), L"KVPatchStatusIPC_global");
}

TEST_F(BatchDeployerTest, ReaderRejectsShortAndUnknownFramesWithoutChangingTheCode) {
    CDeployStatusReader reader(L"KVPatchStatusIPC_reader");
    const auto deliver = [&](const std::string& frame) {
        reader.MessageReceived(std::vector<std::uint8_t>(frame.begin(), frame.end()));
    };
    deliver(Frame(1, 5));
    // Type and status are valid here, so the missing 54th byte is the one reason to refuse the
    // frame. Had it been accepted, it would have ended the run.
    EXPECT_THAT(KVDeployment::Testing::MessageOf<KVCore::CArgumentException>([&] { deliver(Frame(5, 99, 53)); }),
                HasSubstr(L"Message too short"));
    EXPECT_THAT(KVDeployment::Testing::MessageOf<KVCore::CArgumentOutOfRangeException>([&] { deliver(Frame(7, 4)); }),
                HasSubstr(L"Unrecognized message type"));
    EXPECT_THAT(KVDeployment::Testing::MessageOf<KVCore::CArgumentOutOfRangeException>([&] { deliver(Frame(5, 1)); }),
                HasSubstr(L"Unrecognized machine status"));
    deliver(Frame(1, 6));
    deliver(Frame(2, 5));
    deliver(Frame(5, 99));  // 3010 stays once a frame gave it
    // The final frame has already been delivered, so a wait of 0 ms is enough to get the code.
    EXPECT_EQ(reader.WaitForFinalCode(0), 3010);
}

}  // namespace
}  // namespace KVDeploy
