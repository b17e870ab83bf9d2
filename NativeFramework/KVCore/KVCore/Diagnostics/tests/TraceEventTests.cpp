/*
 * Pins down the text of a trace line, the letter of each event kind and the rule by which a level
 * lets a kind through. The formatter is fed events with a fixed time and thread, so whole lines
 * can be compared; the last test checks what a new event record fills in by itself.
 */
#include <gtest/gtest.h>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceEvent.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace {

using namespace KVCore;
using namespace KVCore::Diagnostics;

// The constructor stamps the current thread and time; both are overwritten here to make the line
// predictable.
CTraceEventInfo EventAt(const wchar_t* file, std::int32_t line, std::uint32_t threadId) {
    CTraceEventInfo event(L"KVDeployment::CStatusClient::ReportPatchStatusOnline", file, line);
    event.threadId = threadId;
    event.time = CDateTime::ParseExact(L"2024-03-05T13:07:09.1234567Z", L"O");
    return event;
}

TEST(TraceFormatterTest, RendersTheExactLine) {
    struct Case {
        const wchar_t* file;
        std::int32_t line;
        std::uint32_t threadId;
        TraceEventKind kind;
        const wchar_t* expected;
    };
    // The thread id is lower-case hex padded to four digits but not cut: 0x2c gives 002c, 0x12345
    // gives 12345. The file loses its path up to the last backslash, slash or drive colon, and a
    // null file leaves nothing before the line number. The percent sign shows that the message is
    // not formatted again.
    const Case cases[] = {
        {L"C:\\a\\b\\c.cpp", 102, 0x1a2c, TraceEventKind::Information, L"2024-03-05T13:07:09.1234567Z 1a2c I c.cpp:102 hello 100%"},
        {L"NativeFramework/KVCore/x.cpp", 7, 0x2c, TraceEventKind::Error, L"2024-03-05T13:07:09.1234567Z 002c E x.cpp:7 hello 100%"},
        {L"D:y.cpp", -1, 0x12345, TraceEventKind::Verbose, L"2024-03-05T13:07:09.1234567Z 12345 V y.cpp:-1 hello 100%"},
        {L"plain.cpp", 0, 0, TraceEventKind::Stop, L"2024-03-05T13:07:09.1234567Z 0000 S plain.cpp:0 hello 100%"},
        {nullptr, 1, 1, static_cast<TraceEventKind>(3), L"2024-03-05T13:07:09.1234567Z 0001 U :1 hello 100%"},
    };
    const CTraceFormatter formatter;
    for (const Case& c : cases) {
        EXPECT_EQ(formatter.Format(EventAt(c.file, c.line, c.threadId), L"KVN.Deploy", c.kind, 0, L"hello 100%"), c.expected);
    }
}

TEST(TraceFormatterTest, LettersOfEveryKind) {
    // Letters go by exact value, not by bits: 3 combines the bits of C and E, yet gives U.
    const std::pair<std::uint32_t, wchar_t> cases[] = {
        {1, L'C'}, {2, L'E'}, {4, L'W'}, {8, L'I'}, {16, L'V'}, {256, L'S'}, {512, L'S'},
        {1024, L'S'}, {2048, L'R'}, {4096, L'T'}, {3, L'U'}, {0, L'U'}, {32, L'U'}, {0x8000, L'U'},
    };
    for (const auto& [kind, letter] : cases) {
        EXPECT_EQ(GetEventKindLetter(static_cast<TraceEventKind>(kind)), letter) << kind;
    }
}

TEST(TraceFormatterTest, EventsPassWhenKindAndLevelShareABit) {
    EXPECT_FALSE(Passes(SourceLevels::Information, TraceEventKind::Stop));
    EXPECT_TRUE(Passes(SourceLevels::Information | SourceLevels::ActivityTracing, TraceEventKind::Stop));
    // 0xFF0F leaves out 0x10, the value lettered V above, and keeps 0x100 to 0x1000, those
    // lettered S, R and T.
    EXPECT_EQ(static_cast<std::uint32_t>(SourceLevels::Information | SourceLevels::ActivityTracing), 0xFF0Fu);
    EXPECT_TRUE(Passes(SourceLevels::Information, TraceEventKind::Critical));
    EXPECT_FALSE(Passes(SourceLevels::Information, TraceEventKind::Verbose));
    EXPECT_FALSE(Passes(SourceLevels::Off, TraceEventKind::Critical));
    EXPECT_TRUE(Passes(SourceLevels::All, TraceEventKind::Transfer));
}

TEST(TraceFormatterTest, EventRecordTakesTheThreadAndTheTime) {
    const CDateTime before = CDateTime::UtcNow();
    // Null texts are accepted and read as empty.
    const CTraceEventInfo event(nullptr, nullptr, 5);
    EXPECT_TRUE(event.function.empty());
    EXPECT_TRUE(event.sourceFile.empty());
    EXPECT_EQ(event.threadId, GetCurrentThreadId());
    EXPECT_NE(event.threadId, 0u);
    EXPECT_EQ(event.time.GetKind(), DateTimeKind::Utc);
    EXPECT_GE(event.time, before);
}

}  // namespace
