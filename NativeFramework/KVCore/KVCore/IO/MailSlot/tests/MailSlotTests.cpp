/*
 * Exercises mailslot reading against a private platform root: the listener with a sink, the server
 * alone, and the async result without any mailslot. Messages come from Send or from child
 * processes, reach Receiver on another thread, and are checked only after WaitFor has seen enough
 * of them. Each test declares its receiver before the listener that holds a pointer to it, so the
 * listener is destroyed first and cannot call a dead sink.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotListener.h"
#include "NativeFramework/KVCore/KVCore/IO/MailSlot/MailSlotServer.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/Process/Synchronization.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO::MailSlot;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Returns a copy of the expected exception so that the test can check its fields. An exception of
// another type passes through and fails the test. The final throw stands outside the try block, so
// its own handler cannot take it for the expected one.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

// Stores messages under a mutex, because they are delivered on one thread while the test waits and
// reads on another.
class Receiver : public IMailSlotEventSink {
public:
    void MessageReceived(const Bytes& message) override {
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
        }
        m_changed.notify_all();
        // The refusal comes after the message is stored and announced, so a refused message still
        // counts in WaitFor and shows up in Messages.
        if (!message.empty() && message[0] == '!') throw std::runtime_error("receiver refused the message");
    }

    // The predicate is tested under the lock before sleeping, so messages that arrived before the
    // call count too. Returns false when the limit passes first, which turns a lost message into a
    // failure instead of a hang.
    bool WaitFor(std::size_t count, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_messages.size() >= count; });
    }

    // Hands out a copy, so the test can walk the list without the lock while further messages
    // arrive.
    std::vector<Bytes> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_messages;
};

// A fatal assertion needs a void function and leaves only this helper: when a write fails, the
// calling test is marked failed but runs on to its next statement.
void Send(const std::wstring& name, const std::string& text) {
    const std::wstring full = L"\\\\.\\mailslot\\" + name;
    ASSERT_TRUE(Platform::WriteMailslotW(full.c_str(), text.data(), static_cast<Platform::DWORD>(text.size())))
        << Platform::GetLastError();
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class MailSlotTest : public ::testing::Test {
protected:
    // Declared first, so the root is set up before the trace capture and removed after it.
    // Listeners local to a test body are already gone by then.
    Orvena::Testing::ScopedPlatformRoot m_root;
    Testing::CoreTraceCapture m_trace;
};

TEST_F(MailSlotTest, SmallAndLargeMessagesArriveWhole) {
    Receiver receiver;
    CMailSlotListener listener(L"KVPatchStatusIPC_test", &receiver, nullptr);
    Send(L"KVPatchStatusIPC_test", "0123456789");
    // Larger than the 4,096 bytes of a first read, so this message arrives whole only if the
    // reader copes with one that does not fit at once.
    const std::string large(10000, 'x');
    Send(L"kvpatchstatusipc_TEST", large);  // mailslot names ignore case
    Send(L"KVPatchStatusIPC_test", "after");
    // Fatal on failure, because the lines below index three messages.
    ASSERT_TRUE(receiver.WaitFor(3));
    const auto messages = receiver.Messages();
    EXPECT_EQ(Text(messages[0]), "0123456789");
    EXPECT_EQ(Text(messages[1]), large);
    EXPECT_EQ(Text(messages[2]), "after");

    struct stat info {};
    // The mixed-case names above all lead to one lower-case entry, a socket that only its owner
    // may read and write.
    ASSERT_EQ(stat((Platform::Root() / "mailslots" / "kvpatchstatusipc_test").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(MailSlotTest, EmptyMessageAndFailingReceiverDoNotStopTheListener) {
    Receiver receiver;
    CMailSlotListener listener(L"status", &receiver, nullptr);
    Send(L"status", "");
    Send(L"status", "!refused");
    Send(L"status", "next");
    // Three messages are sent but two are awaited: the empty one is traced as a failure and never
    // reaches the receiver. Nothing waits for the trace itself, so the checks below rely on both
    // errors being traced before "next" is delivered.
    ASSERT_TRUE(receiver.WaitFor(2));
    const auto messages = receiver.Messages();
    EXPECT_EQ(Text(messages[0]), "!refused");
    EXPECT_EQ(Text(messages[1]), "next");
    EXPECT_TRUE(m_trace.Contains(Diagnostics::TraceEventKind::Error, L"'status' failed to get message."));
    EXPECT_TRUE(m_trace.Contains(Diagnostics::TraceEventKind::Error, L"Error occurred: receiver refused the message"));
}

TEST_F(MailSlotTest, FourWriterProcessesSendAThousandMessages) {
    Receiver receiver;
    CMailSlotListener listener(L"KVPatchStatusIPC_load", &receiver, nullptr);
    constexpr int kWriters = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> writers;
    // Starts at -1, so a writer that never reports a status cannot pass for a successful one. Each
    // thread writes only its own element, and the vector is read after the joins, so no lock is
    // needed.
    std::vector<int> statuses(kWriters, -1);
    for (int w = 0; w < kWriters; ++w) {
        // Writers 0 to 3 send 40, 340, 640 and 5,000 bytes.
        writers.emplace_back([&, w] {
            // Messages of several sizes, some beyond the first read's 4,096 bytes.
            const std::string size = std::to_string(w == 3 ? 5000 : 40 + 300 * w);
            // Each child process is run from its own thread, so that the four write at the same
            // time and their messages can interleave.
            const auto result = Orvena::Testing::RunProcess(
                KVCORE_TEST_CHILD, {"mailslot", "\\\\.\\mailslot\\KVPatchStatusIPC_load", std::to_string(kEach), size,
                                    "w" + std::to_string(w)});
            statuses[w] = result.exitStatus;
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(statuses, std::vector<int>(kWriters, 0));
    ASSERT_TRUE(receiver.WaitFor(kWriters * kEach));

    std::map<std::string, std::set<int>> seen;
    for (const Bytes& message : receiver.Messages()) {
        const std::string text = Text(message);
        const std::size_t first = text.find(':');
        // A text has the form writer, index, filler, as in "w2:17:777...". If there is no colon at
        // all, first is npos and first + 1 wraps to 0, so this search fails as well and the one
        // check below covers both cases.
        const std::size_t second = text.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << text.substr(0, 40);
        const std::string writer = text.substr(0, first);
        const int index = std::stoi(text.substr(first + 1, second - first - 1));
        // Recomputes the size from the writer's digit: "w2" gives 40 + 300 * 2 = 640.
        const std::size_t expectedSize = writer == "w3" ? 5000 : 40 + 300 * static_cast<std::size_t>(writer[1] - '0');
        EXPECT_EQ(text.size(), expectedSize) << text.substr(0, 20);
        // The filler repeats the last digit of the index, '7' for 17, so a byte from a message
        // with another last digit would stand out.
        EXPECT_EQ(text.find_first_not_of(static_cast<char>('0' + index % 10), second + 1), std::string::npos)
            << "a message arrived cut or mixed: " << text.substr(0, 20);
        EXPECT_TRUE(seen[writer].insert(index).second) << "duplicate " << writer << ":" << index;
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
    // Duplicates were refused above, so 250 distinct indexes per writer mean that none was lost.
    for (const auto& [writer, indexes] : seen) EXPECT_EQ(indexes.size(), static_cast<std::size_t>(kEach)) << writer;
}

TEST_F(MailSlotTest, DestroyingAWaitingListenerStopsCleanly) {
    Receiver receiver;
    {
        CMailSlotListener listener(L"idle", &receiver, nullptr);
    }
    EXPECT_TRUE(receiver.Messages().empty());
    // The cancelled read's callback is dropped unless it had started; when it ran, it said so.
    if (m_trace.Contains(Diagnostics::TraceEventKind::Information, L"'idle' is no longer listening")) {
        // 995 is the Windows error for an aborted I/O operation, the expected end of a cancelled
        // read. The check after this block makes sure it is not traced as an error.
        EXPECT_TRUE(m_trace.Contains(Diagnostics::TraceEventKind::Information, L"'idle' is no longer listening: 995."));
    }
    EXPECT_FALSE(m_trace.Contains(Diagnostics::TraceEventKind::Error, L"'idle'"));
    EXPECT_FALSE(std::filesystem::exists(Platform::Root() / "mailslots" / "idle"));
    // The name is free again.
    CMailSlotListener again(L"idle", &receiver, nullptr);
}

TEST_F(MailSlotTest, ServerReadsWithoutCallbackThroughTheWaitHandle) {
    CMailSlotServer server(L"\\\\.\\mailslot\\direct", 0, Platform::MAILSLOT_WAIT_FOREVER, nullptr);
    IAsyncResult* result = server.BeginGetNextMessage(nullptr);
    EXPECT_FALSE(result->CompletedSynchronously());
    // No message has been sent yet, so the first read is still pending and the second must be
    // refused.
    auto busy = Catch<CInvalidOperationException>([&] { server.BeginGetNextMessage(nullptr); });
    EXPECT_NE(busy.GetMessage().find(L"Asynchronous operation is in progress"), std::wstring::npos);

    std::thread writer([] {
        // The delay gives EndGetNextMessage time to start waiting, so the wait handle is really
        // used.
        std::this_thread::sleep_for(50ms);
        Send(L"direct", "hello");
    });
    EXPECT_EQ(Text(server.EndGetNextMessage(result)), "hello");
    writer.join();

    CMailSlotServer other(L"\\\\.\\mailslot\\other", 0, Platform::MAILSLOT_WAIT_FOREVER, nullptr);
    IAsyncResult* foreign = other.BeginGetNextMessage(nullptr);
    // Gives this server a pending read of its own, so the foreign result is refused while a
    // matching one exists.
    server.BeginGetNextMessage(nullptr);
    auto mismatch = Catch<CArgumentException>([&] { server.EndGetNextMessage(foreign); });
    EXPECT_EQ(mismatch.GetParamName(), L"asyncResult");
    EXPECT_NE(mismatch.GetMessage().find(L"did not come from the corresponding async method"), std::wstring::npos);
    EXPECT_EQ(Catch<CArgumentNullException>([&] { server.EndGetNextMessage(nullptr); }).GetParamName(), L"asyncResult");

    // Both servers still have a read pending: destroying them cancels it.
    auto taken = Catch<KVWin32::CWin32Exception>(
        [] { CMailSlotServer(L"\\\\.\\mailslot\\direct", 0, Platform::MAILSLOT_WAIT_FOREVER, nullptr); });
    // 183 is the Windows error for something that already exists: `server` still holds the name
    // "direct".
    EXPECT_EQ(taken.GetCode(), 183);
}

TEST_F(MailSlotTest, ArgumentChecks) {
    Receiver receiver;
    // The listener names its own parameter, serverEndPoint, where the server reports mailSlotName.
    EXPECT_EQ(Catch<CArgumentNullException>([&] { CMailSlotListener(nullptr, &receiver, nullptr); }).GetParamName(),
              L"serverEndPoint");
    EXPECT_EQ(Catch<CArgumentException>([&] { CMailSlotListener(L"", &receiver, nullptr); }).GetParamName(),
              L"serverEndPoint");
    EXPECT_EQ(Catch<CArgumentNullException>([] { CMailSlotServer(nullptr, 0, 0, nullptr); }).GetParamName(),
              L"mailSlotName");
    // 123 is the Windows error for a name of invalid syntax.
    EXPECT_EQ(Catch<KVWin32::CWin32Exception>([] { CMailSlotServer(L"not a mailslot", 0, 0, nullptr); }).GetCode(), 123);
}

class CountingCallback : public CAsyncCallback {
public:
    // A plain counter is enough: the test completes the result on its own thread and expects the
    // count to have changed as soon as SetAsCompleted returns.
    void Invoke(IAsyncResult*) override { ++calls; }
    int calls = 0;
};

TEST(AsyncResultTest, CompletesOnceThroughEventOrCallback) {
    CountingCallback callback;
    CAsyncResultT<Bytes> withCallback(&callback, nullptr);
    // A result reports through its callback or its event, not both, so one built with a callback
    // refuses to give a handle.
    auto handle = Catch<CInvalidOperationException>([&] { withCallback.GetWaitHandle(); });
    EXPECT_NE(handle.GetMessage().find(L"Wait handle cannot be used"), std::wstring::npos);
    withCallback.SetAsCompleted();
    EXPECT_EQ(callback.calls, 1);
    EXPECT_TRUE(withCallback.IsCompleted());
    EXPECT_FALSE(withCallback.CompletedSynchronously());
    auto twice = Catch<CInvalidOperationException>([&] { withCallback.SetAsCompleted(); });
    EXPECT_NE(twice.GetMessage().find(L"Async result can only be set once"), std::wstring::npos);
    // The refused second completion must not run the callback again.
    EXPECT_EQ(callback.calls, 1);

    CAsyncResultT<Bytes> withEvent(nullptr, nullptr);
    Platform::HANDLE event = withEvent.GetWaitHandle();
    // A zero time-out polls the event without blocking; WAIT_TIMEOUT means it is not signalled
    // yet.
    EXPECT_EQ(Platform::WaitForSingleObject(event, 0), Platform::WAIT_TIMEOUT);
    withEvent.SetAsCompleted();
    EXPECT_EQ(Platform::WaitForSingleObject(event, 0), Platform::WAIT_OBJECT_0);

    // An event asked for after completion comes signalled.
    CAsyncResultT<Bytes> late(nullptr, nullptr);
    late.SetAsCompleted();
    EXPECT_EQ(Platform::WaitForSingleObject(late.GetWaitHandle(), 0), Platform::WAIT_OBJECT_0);
}

}  // namespace
