/*
 * Checks how trace sources find their switch and listeners, filter by level and hand lines to
 * listeners, up to rolling files written by several threads. A source binds on first use and not
 * when constructed, so a test that needs configuration writes it before using its sources. Switch
 * and listener list belong to a binding that sources can share, so a change made through one
 * source can show through another. Bindings are looked up by name across the process, and for that
 * reason the tests give their own sources names that no other test uses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/TraceTestSupport.h"
#include "NativeFramework/KVCore/KVCore/Globalization/LocaleName.h"
#include "NativeFramework/KVCore/KVWin32/ImpersonationContext.h"
#include "Platform/TestSupport/OwnProcess.h"

namespace {

using namespace KVCore;
using namespace KVCore::Diagnostics;
using KVCore::Testing::CaptureListener;

class TraceSourceTest : public KVCore::Testing::ConfigurationTest {};

// With no configuration file the source gets a switch of its own, named after it and set to Off,
// and an empty listener list.
TEST_F(TraceSourceTest, WithoutConfigurationASourceIsSilent) {
    CTraceSource source(L"T.Silent");
    auto capture = std::make_shared<CaptureListener>();
    source.TraceMessage(L"F", L"f.cpp", 1, TraceEventKind::Critical, L"nowhere");
    EXPECT_EQ(source.GetSwitch()->GetLevel(), SourceLevels::Off);
    EXPECT_EQ(source.GetSwitch()->GetName(), L"T.Silent");
    EXPECT_TRUE(source.GetImpl()->GetListeners()->empty());

    source.AddListener(capture);
    source.TraceMessage(L"F", L"f.cpp", 1, TraceEventKind::Critical, L"still off");
    source.GetSwitch()->SetLevel(SourceLevels::All);
    source.TraceEvent(L"F", L"f.cpp", 1, TraceEventKind::Verbose, L"%s=%d", L"x", 5);
    // Both messages traced while the level was Off are absent, so nothing is kept back for later.
    // TraceEvent has turned "%s=%d" with x and 5 into "x=5".
    EXPECT_EQ(capture->Messages(), std::vector<std::wstring>{L"x=5"});
}

TEST_F(TraceSourceTest, LevelDecidesWhichKindsPass) {
    CTraceSource source(L"T.Levels");
    auto capture = std::make_shared<CaptureListener>();
    source.AddListener(capture);
    source.GetSwitch()->SetLevel(SourceLevels::Warning);
    for (auto kind : {TraceEventKind::Critical, TraceEventKind::Error, TraceEventKind::Warning,
                      TraceEventKind::Information, TraceEventKind::Verbose, TraceEventKind::Start}) {
        // The message is the kind's number, so the captured list shows which kinds got through: 1,
        // 2 and 4 for Critical, Error and Warning.
        source.TraceMessage(L"F", L"f.cpp", 1, kind, std::to_wstring(static_cast<int>(kind)));
    }
    EXPECT_EQ(capture->Messages(), (std::vector<std::wstring>{L"1", L"2", L"4"}));
    EXPECT_TRUE(source.ShouldTrace(TraceEventKind::Error));
    EXPECT_FALSE(source.ShouldTrace(TraceEventKind::Verbose));
}

TEST_F(TraceSourceTest, SourcesBindToTheirConfiguredSwitchAndListeners) {
    WriteConfig(R"(<system.diagnostics>
  <switches><add name="shared" value="Error" /></switches>
  <sources>
    <source name="T1.A" switchName="shared"><listeners><add name="b" /><add name="a" /></listeners></source>
    <source name="T1.B" switchName="shared" />
    <source name="T1.C" switchValue="Information, ActivityTracing" />
  </sources>
  <sharedListeners><add name="a" /><add name="b" type="FileLog" initializeData="C:\Logs\b.log" /></sharedListeners>
</system.diagnostics>)");
    CTraceSource a(L"T1.A");
    CTraceSource b(L"T1.B");
    CTraceSource c(L"T1.C");
    // The sources hold the same switch object, not two with equal levels, so raising it from Error
    // to Verbose through a shows through b.
    EXPECT_EQ(a.GetSwitch(), b.GetSwitch());
    EXPECT_EQ(a.GetSwitch()->GetName(), L"shared");
    a.GetSwitch()->SetLevel(SourceLevels::Verbose);
    EXPECT_EQ(b.GetSwitch()->GetLevel(), SourceLevels::Verbose);
    // The listed levels are combined bit by bit: Information gives 0x000F and ActivityTracing
    // 0xFF00, together 0xFF0F.
    EXPECT_EQ(static_cast<std::uint32_t>(c.GetSwitch()->GetLevel()), 0xFF0Fu);
    EXPECT_NE(c.GetSwitch(), a.GetSwitch());

    // Listeners in order of their names.
    const auto listeners = a.GetImpl()->GetListeners();
    ASSERT_EQ(listeners->size(), 2u);
    EXPECT_EQ((*listeners)[0]->GetName(), L"a");
    EXPECT_EQ((*listeners)[1]->GetName(), L"b");
    // Sharing a switch does not share listeners, and the element of T1.B lists none.
    EXPECT_TRUE(b.GetImpl()->GetListeners()->empty());
}

// Neither child source has an element. The name its binding bears depends on whether the ancestor
// was bound earlier in the process, so the order in which the blocks construct and use their
// sources matters.
TEST_F(TraceSourceTest, ASourceWithoutElementTakesItsNearestAncestors) {
    WriteConfig(R"(<system.diagnostics>
  <sources>
    <source name="T2.Core" switchValue="Verbose"><listeners><add name="console" /></listeners></source>
    <source name="T7.Core" switchValue="Verbose"><listeners><add name="console" /></listeners></source>
  </sources>
  <sharedListeners><add name="console" /></sharedListeners>
</system.diagnostics>)");
    {
        // Bound first, the ancestor's binding is shared.
        CTraceSource core(L"T2.Core");
        // Construction alone binds nothing, so the ancestor is bound explicitly before the child
        // asks.
        core.EnsureInitialized();
        CTraceSource security(L"T2.Core.Security");
        EXPECT_EQ(core.GetImpl(), security.GetImpl());
        EXPECT_EQ(security.GetImpl()->GetName(), L"T2.Core");

        auto capture = std::make_shared<CaptureListener>();
        // The list is replaced through the ancestor and the trace written through the child, which
        // shows that the list belongs to the shared binding.
        core.ReplaceListeners({capture});
        security.TraceMessage(L"F", L"f.cpp", 1, TraceEventKind::Verbose, L"from the child");
        // The source name handed on is the writing source's own.
        EXPECT_EQ(capture->Sources(), std::vector<std::wstring>{L"T2.Core.Security"});
    }
    {
        // The ancestor's binding has gone: it is built again under the ancestor's name, and the
        // ancestor, bound next, shares it.
        CTraceSource security(L"T2.Core.Security");
        EXPECT_EQ(security.GetImpl()->GetName(), L"T2.Core");
        CTraceSource core(L"T2.Core");
        EXPECT_EQ(core.GetImpl(), security.GetImpl());
    }
    {
        // Never bound ancestor: the child builds its own binding from the ancestor's element.
        CTraceSource security(L"T7.Core.Security");
        EXPECT_EQ(security.GetImpl()->GetName(), L"T7.Core.Security");
        EXPECT_EQ(security.GetSwitch()->GetLevel(), SourceLevels::Verbose);
        EXPECT_EQ(security.GetImpl()->GetListeners()->size(), 1u);
        CTraceSource core(L"T7.Core");
        // A binding built under the child's name is not handed to the ancestor, which builds
        // another from the same element.
        EXPECT_NE(core.GetImpl(), security.GetImpl());
    }
}

// A failed binding is not remembered as done: the second round gets the same exception with the
// same message. Tracing throws it just as GetSwitch does, while constructing the sources does not.
TEST_F(TraceSourceTest, BindingFailuresRepeatOnEveryUse) {
    WriteConfig(R"(<system.diagnostics><sources>
  <source name="T3.Switch" switchName="nope" />
  <source name="T3.Listener"><listeners><add name="nope" /></listeners></source>
</sources></system.diagnostics>)");
    CTraceSource missingSwitch(L"T3.Switch");
    CTraceSource missingListener(L"T3.Listener");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            missingSwitch.TraceMessage(L"F", L"f.cpp", 1, TraceEventKind::Error, L"x");
            ADD_FAILURE();
        } catch (const KVCore::Configuration::CConfigurationException& e) {
            EXPECT_EQ(e.GetMessage(), L"Source switch 'nope' cannot be found in switches collection");
        }
        try {
            missingListener.GetSwitch();
            ADD_FAILURE();
        } catch (const KVCore::Configuration::CConfigurationException& e) {
            EXPECT_EQ(e.GetMessage(), L"Trace listener 'nope' cannot be found in shared listeners collection");
        }
    }
}

TEST_F(TraceSourceTest, ManagerArgumentChecks) {
    EXPECT_THROW(CTraceSourceManager::GetTraceSource(nullptr), CArgumentNullException);
    try {
        CTraceSourceManager::GetTraceSource(L"");
        FAIL();
    } catch (const CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"sourceName");
        EXPECT_NE(e.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
    }
    EXPECT_THROW(CSourceSwitchManager::GetSourceSwitch(nullptr), CArgumentNullException);
    // An empty name gets through the constructor and is refused at first use, when the binding is
    // looked up.
    CTraceSource empty(L"");
    EXPECT_THROW(empty.GetSwitch(), CArgumentException);
}

// Runs one traced scope. When fail is set, the exception leaves the function while the tracer is
// alive, so the tracer's destructor runs during unwinding.
void Traced(CTraceSource& source, bool suppressLeave, bool fail) {
    CFunctionScopeTracer tracer(source, L"N::C::Traced", L"C:\\src\\t.cpp", 10, suppressLeave);
    if (fail) throw 42;
}

TEST_F(TraceSourceTest, FunctionScopeTracer) {
    CTraceSource source(L"T4.Scope");
    auto capture = std::make_shared<CaptureListener>();
    source.AddListener(capture);
    source.GetSwitch()->SetLevel(SourceLevels::All);

    // The four calls cover the pairings of the two flags: suppressLeave drops the plain Leaving
    // line, but not the one that reports an exception.
    Traced(source, false, false);
    Traced(source, true, false);
    EXPECT_THROW(Traced(source, true, true), int);
    EXPECT_THROW(Traced(source, false, true), int);
    {
        // The exception is caught before the tracer goes out of scope, so the leave is an ordinary
        // one and the context text is not written.
        CFunctionScopeTracer tracer(source, L"N::Context", L"t.cpp", 1);
        tracer.SetContext(L"while copying");
        try {
            throw 1;
        } catch (...) {
        }
    }
    // Here unwinding destroys the tracer before the handler is entered, so the context follows the
    // exception count.
    try {
        CFunctionScopeTracer tracer(source, L"N::Context", L"t.cpp", 1);
        tracer.SetContext(L"while copying");
        throw 2;
    } catch (int) {
    }
    // Six scopes give six Entering lines but five Leaving lines, eleven in all; the second call
    // suppressed its leave.
    const std::vector<std::wstring> expected = {
        L"Entering N::C::Traced.", L"Leaving N::C::Traced.",
        L"Entering N::C::Traced.",
        L"Entering N::C::Traced.", L"Leaving 'N::C::Traced' with 1 uncaught exception(s).",
        L"Entering N::C::Traced.", L"Leaving 'N::C::Traced' with 1 uncaught exception(s).",
        L"Entering N::Context.", L"Leaving N::Context.",
        L"Entering N::Context.", L"Leaving 'N::Context' with 1 uncaught exception(s): while copying.",
    };
    EXPECT_EQ(capture->Messages(), expected);
    const std::vector<std::wstring> lines = capture->Lines();
    // S marks the Start kind, and the directory of C:\src\t.cpp is left out of the line.
    EXPECT_NE(lines[0].find(L" S t.cpp:10 Entering"), std::wstring::npos);

    // Start and stop pass only a level with activity tracing.
    source.GetSwitch()->SetLevel(SourceLevels::Information);
    Traced(source, false, false);
    EXPECT_EQ(capture->Messages().size(), expected.size());
}

TEST_F(TraceSourceTest, MacrosFormatOnlyWhatPasses) {
    CTraceSource source(L"T5.Macro");
    auto capture = std::make_shared<CaptureListener>();
    source.AddListener(capture);
    source.GetSwitch()->SetLevel(SourceLevels::Warning);
    // The counter shows whether the macro evaluated its arguments. The Verbose call lies below
    // Warning and must not run count(), so the Error call gets 1 and its text is "error 1".
    int formatted = 0;
    auto count = [&formatted]() { return ++formatted; };
    KV_TRACE(source, TraceEventKind::Verbose, L"%d", count());
    KV_TRACE(source, TraceEventKind::Error, L"error %d", count());
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture->Lines().size(), 1u);
    EXPECT_NE(capture->Lines()[0].find(L" E TraceSourceTests.cpp:"), std::wstring::npos);
    EXPECT_NE(capture->Lines()[0].find(L" error 1"), std::wstring::npos);
    {
        // The level is raised before the scope opens, and the Leaving line is written at the
        // closing brace, which makes it the last message once the block ends.
        source.GetSwitch()->SetLevel(SourceLevels::All);
        KV_TRACE_SCOPE(source);
    }
    EXPECT_EQ(capture->Messages().back().rfind(L"Leaving ", 0), 0u);
    // GoogleTest generates a class named after the test, so the function name recorded by the
    // scope contains it.
    EXPECT_NE(capture->Messages().back().find(L"MacrosFormatOnlyWhatPasses"), std::wstring::npos);
}

// Configuration elements are matched by these names, so changing one would detach existing
// configuration from its source. The last check shows that repeated calls to the accessor give the
// same object.
TEST_F(TraceSourceTest, TheProgramsSourcesHaveTheirNames) {
    EXPECT_EQ(TraceSources::Deploy().GetName(), L"KVN.Deploy");
    EXPECT_EQ(TraceSources::Core().GetName(), L"KVN.Core");
    EXPECT_EQ(TraceSources::Registry().GetName(), L"KVN.Registry");
    EXPECT_EQ(TraceSources::CoreSecurity().GetName(), L"KVN.Core.Security");
    EXPECT_EQ(TraceSources::Net().GetName(), L"KVN.Net");
    EXPECT_EQ(TraceSources::DeploymentTool().GetName(), L"KVN.DeploymentTool");
    EXPECT_EQ(TraceSources::Scheduler().GetName(), L"KVN.Scheduler");
    EXPECT_EQ(&TraceSources::Deploy(), &TraceSources::Deploy());
}

// The demo configuration: three sources into one rolling file under the configured log
// directory, one of them through its ancestor's element.
TEST_F(TraceSourceTest, DemoConfigurationTracesThreeSourcesIntoOneRollingFile) {
    WriteConfig(R"(
  <configSections>
    <sectionGroup name="kv">
      <section name="kv.diagnostics" type="KV.Core.Diagnostics.Configuration.KVDiagnosticsSection,KV.Core.Win" />
    </sectionGroup>
  </configSections>
  <kv><kv.diagnostics logDirectory="C:\ProgramData\Demo" /></kv>
  <system.diagnostics>
    <switches><add name="main" value="Verbose" /></switches>
    <sources>
      <source name="D.Deploy" switchName="main"><listeners><add name="rolling" /></listeners></source>
      <source name="D.Net" switchValue="Warning"><listeners><add name="rolling" /></listeners></source>
      <source name="D.Core" switchName="main"><listeners><add name="rolling" /></listeners></source>
    </sources>
    <sharedListeners>
      <add name="rolling" type="FileLog" initializeData="|LOGDIRECTORY|\demo.log" maximumFileSize="4096" maximumNumberOfFiles="3" />
    </sharedListeners>
  </system.diagnostics>)");
    // The listener's |LOGDIRECTORY| stands for the logDirectory attribute, so the log becomes
    // C:\ProgramData\Demo\demo.log.
    std::filesystem::create_directories(Platform::MapPath(L"C:\\ProgramData\\Demo"));
    {
        CTraceSource deploy(L"D.Deploy");
        CTraceSource net(L"D.Net");
        CTraceSource security(L"D.Core.Security");
        // Both must hold the same listener object, or two writers would roll the same file
        // separately.
        EXPECT_EQ(deploy.GetImpl()->GetListeners()->front(), net.GetImpl()->GetListeners()->front());
        // Three of the four calls in a round pass, which makes 180 lines over the 60 rounds.
        for (int i = 0; i < 60; ++i) {
            KV_TRACE(deploy, TraceEventKind::Information, L"deploy %d", i);
            KV_TRACE(net, TraceEventKind::Verbose, L"net verbose %d", i);  // below the source's level
            KV_TRACE(net, TraceEventKind::Warning, L"net %d", i);
            KV_TRACE(security, TraceEventKind::Verbose, L"security %d", i);
        }
    }
    std::vector<std::string> all;
    // The oldest file comes first, so the collected lines stay in the order they were written.
    for (const wchar_t* name : {L"C:\\ProgramData\\Demo\\demo.2", L"C:\\ProgramData\\Demo\\demo.1",
                                L"C:\\ProgramData\\Demo\\demo.log"}) {
        ASSERT_TRUE(WindowsFileExists(name)) << CString::ToMultiByte(name);
        const std::string content = ReadWindowsFile(name);
        EXPECT_EQ(content.compare(0, 3, "\xEF\xBB\xBF"), 0);
        // A file may run past maximumFileSize by up to 200 bytes, 4296 in total.
        EXPECT_LE(content.size(), 4096u + 200u);
        // Skips the three bytes of the UTF-8 byte order mark checked above.
        std::size_t start = 3;
        for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
            all.push_back(content.substr(start, end - start));
        }
    }
    // maximumNumberOfFiles counts the current file too: demo.log, demo.1 and demo.2 make three.
    EXPECT_FALSE(WindowsFileExists(L"C:\\ProgramData\\Demo\\demo.3"));
    ASSERT_FALSE(all.empty());
    // The newest lines are all there, in order, from all three sources.
    EXPECT_NE(all.back().find("security 59"), std::string::npos) << all.back();
    std::set<std::string> kinds;
    for (const std::string& line : all) {
        EXPECT_EQ(line.find("net verbose"), std::string::npos);
        // The message begins after the first space behind the file position: ".cpp:12 deploy 5"
        // gives "deploy 5", and its first word goes into the set.
        const std::size_t colon = line.find(".cpp:");
        const std::string message = line.substr(line.find(' ', colon) + 1);
        kinds.insert(message.substr(0, message.find(' ')));
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"deploy", "net", "security"}));
}

// Helpers that trace a warning on the way answer even when the source cannot be set up. The
// program's sources are bound once per process and an earlier test may have bound this one, so
// the check runs in a process of its own.
TEST_F(TraceSourceTest, HelpersAnswerWhenTheirSourceCannotBeSetUp) {
    WriteConfig(R"(<system.diagnostics>
  <sources><source name="KVN.Core" switchValue="All"><listeners><add name="missing" /></listeners></source></sources>
</system.diagnostics>)");
    Orvena::Testing::ExpectInOwnProcess([] {
        // This first check establishes that binding KVN.Core fails in this process. The helpers
        // must then still give their fallback: an empty name for the unknown locale, and the
        // account text unchanged.
        EXPECT_THROW(TraceSources::Core().EnsureInitialized(), KVCore::Configuration::CConfigurationException);
        EXPECT_TRUE(Globalization::GetLocaleName(0x1234).empty());
        EXPECT_EQ(KVWin32::CWindowsAccount::NormalizeLocalAccount(L".\\no-such-user-here"), L".\\no-such-user-here");
    });
}

// A copy of the list held by someone who is not tracing keeps its listeners, but emptying the
// list does not wait for it.
TEST_F(TraceSourceTest, ClearingDoesNotWaitForAHeldCopyOfTheList) {
    CTraceSource source(L"T7.Held");
    auto capture = std::make_shared<CaptureListener>();
    source.AddListener(capture);
    auto copy = source.GetImpl()->GetListeners();
    std::promise<void> cleared;
    std::future<void> done = cleared.get_future();
    std::thread clearer([&] {
        source.ClearListeners();
        cleared.set_value();
    });
    // The wait is bounded and its outcome stored, so a clearer that blocks fails the test instead
    // of hanging it.
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    copy.reset();  // lets a clearer that waits for it go, so the test ends either way
    // The thread uses this test's locals by reference, and destroying a joinable thread ends the
    // process, so the join comes before the first check.
    clearer.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(source.GetImpl()->GetListeners()->empty());
}

// Eight threads trace through one rolling file listener while another thread keeps replacing
// the list; every line in the files is whole and a removed file listener is closed by the time
// the replacement returns.
TEST_F(TraceSourceTest, ListenerListCanBeReplacedWhileThreadsTrace) {
    std::filesystem::create_directories(Platform::MapPath(L"C:\\Logs"));
    CTraceSource source(L"T6.Busy");
    source.GetSwitch()->SetLevel(SourceLevels::All);
    auto capture = std::make_shared<CaptureListener>();
    source.AddListener(std::make_shared<CLogWriterTraceListener>(L"C:\\Logs\\busy.log", L"busy", 16384, 4));

    std::atomic<bool> stop{false};
    std::atomic<int> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A thread writes at least 50 lines and goes on until told to stop.
            for (int i = 0; !stop.load() || i < 50; ++i) {
                KV_TRACE(source, TraceEventKind::Information, L"thread %d line %d", t, i);
                traced.fetch_add(1);
            }
        });
    }
    int replacements = 0;
    // Both totals must be reached, so there are enough replacements as well as enough trace calls
    // running alongside them.
    while (traced.load() < 4000 || replacements < 50) {
        auto file = std::make_shared<CLogWriterTraceListener>(L"C:\\Logs\\busy.log", L"busy", 16384, 4);
        source.ReplaceListeners({file, capture});
        // The old list's listeners are released: nothing holds them but this test's list.
        source.ClearListeners();
        // The one reference left is the local variable: no tracing thread holds the listener once
        // ClearListeners has returned. EXPECT matters here, since an ASSERT would leave the test
        // with joinable threads and end the process.
        EXPECT_EQ(file.use_count(), 1);
        source.AddListener(file);
        source.AddListener(capture);
        ++replacements;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    // With the writers joined, this releases the last file listener before its files are read.
    source.ClearListeners();

    EXPECT_GT(capture->Messages().size(), 0u);
    // The whole line must match, so a cut line or two run together fail. One digit is enough for
    // the thread, numbered 0 to 7.
    static const std::regex format(R"(\S+Z [0-9a-f]{4,8} I TraceSourceTests\.cpp:\d+ thread \d line \d+)");
    std::size_t lines = 0;
    for (const wchar_t* name : {L"C:\\Logs\\busy.log", L"C:\\Logs\\busy.1", L"C:\\Logs\\busy.2", L"C:\\Logs\\busy.3"}) {
        if (!WindowsFileExists(name)) continue;
        const std::string content = ReadWindowsFile(name);
        ASSERT_EQ(content.compare(0, 3, "\xEF\xBB\xBF"), 0);
        std::size_t start = 3;
        for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = content.substr(start, end - start);
            ASSERT_TRUE(std::regex_match(line, format)) << line;
            ++lines;
        }
        // After the loop start lies just behind the last line break, so it equals the size only if
        // no unterminated text follows. A file holding the mark alone gives 3 on both sides.
        EXPECT_EQ(start, content.size()) << "a torn line at the end of " << CString::ToMultiByte(name);
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
