/*
 * Checks how a sequence of post-boot tasks is written to XML, read back and processed. The file
 * tests share one Windows path, mapped into a scoped platform root: they put text there through
 * Save or directly, call Load, and compare the IDs, parameters and header values that come out.
 * One group covers a save interrupted between its temporary file and the rename. The processing
 * tests start from sequences held in memory and watch which tasks remain listed afterwards. They
 * pass a recording deploy function or override the dispatch, so no external command is started.
 */
#include "Deployment/KVDeployment/PostBootActionSequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "Deployment/KVDeployment/tests/OptionsTestSupport.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace KVDeployment {
namespace {

using Testing::Narrow;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr const wchar_t* kId = L"6c1f0e58-2b7a-4d8e-9f3a-0b1c2d3e4f50";
constexpr const wchar_t* kFile = L"C:\\Sandbox\\PostBootTasks.xml";

class PostBootActionSequenceTest : public ::testing::Test {
protected:
    // The constructor body runs after the member `root` has been built, so MapPath already
    // resolves into the scoped root when the directory is made.
    PostBootActionSequenceTest() { std::filesystem::create_directories(Platform::MapPath(L"C:\\Sandbox")); }
    // Goes around Save, so a test can present text that Save would not produce, such as a wrong
    // root or a truncated document.
    void Write(const std::string& text) { Orvena::Testing::WriteFile(Platform::MapPath(kFile), text); }
    std::string Read() { return Orvena::Testing::ReadFile(Platform::MapPath(kFile)); }
    // Keeps the order of the task list, so comparing with ElementsAre checks the order as well as
    // the IDs.
    static std::vector<std::wstring> Ids(const CPostBootActionSequence& sequence) {
        std::vector<std::wstring> ids;
        for (const auto& task : sequence.GetTasks()) ids.push_back(task.GetId());
        return ids;
    }

    Orvena::Testing::ScopedPlatformRoot root;
};

// The whole output is compared with a stored file, so any change in layout, attribute order or
// escaping needs the golden file changed too.
TEST_F(PostBootActionSequenceTest, SaveWritesTheGoldenFileWithParametersInCodeUnitOrder) {
    CPostBootActionSequence sequence;
    sequence.SetDeploymentId(KVCore::CGuid::Parse(kId));
    sequence.SetMachineId(-42);
    // Given in the order the status reporter thinks of them; the file lists them by ID.
    CPostBootTask report(L"STATUS_REPORT", {});
    // In code unit order these become MachineStatus, Message, StatusHandler, StatusReportType: the
    // second letters put "Ma" before "Me", and after "Status" the H comes before the R.
    report.AddParameter(L"StatusReportType", L"OfflineMachineStatus");
    report.AddParameter(L"StatusHandler", L"C:\\Program Files\\Handlers\\Offline.dll");
    report.AddParameter(L"MachineStatus", L"Finished");
    report.AddParameter(L"Message", L"TBD");
    sequence.AddTask(report);
    // The quotes, ampersand and angle brackets need escaping inside an XML attribute; the last
    // expectation of the test shows that they come back unchanged.
    sequence.AddTask(CPostBootTask(L"GENERIC_COMMAND",
                                   {{L"Program", L"C:\\Tools\\x.exe"}, {L"Arguments", L"\"C:\\Tools\\x.exe\" /a & <b>"}}));
    sequence.Save(kFile);
    EXPECT_EQ(Read(), Orvena::Testing::ReadFile(KVDEPLOYMENT_TEST_DATA "/PostBootTasks.golden.xml"));

    const auto loaded = CPostBootActionSequence::Load(kFile);
    EXPECT_EQ(loaded.GetDeploymentId(), KVCore::CGuid::Parse(kId));
    EXPECT_EQ(loaded.GetMachineId(), -42);
    ASSERT_EQ(loaded.GetTasks().size(), 2u);
    // Equality holds although the parameters were added in another order, because the container
    // orders them by ID on both sides.
    EXPECT_EQ(loaded.GetTasks().front().GetParameters(), report.GetParameters());
    EXPECT_EQ(loaded.GetTasks().back().GetParameters().at(L"Arguments"), L"\"C:\\Tools\\x.exe\" /a & <b>");
}

// ElementTree puts the attributes in another order than Save does, with `context` first and one
// VALUE ahead of its ID, so this shows that loading does not depend on attribute order. The
// additional attribute on the first TASK must not disturb the result either.
TEST_F(PostBootActionSequenceTest, AFileWrittenByAnotherWriterLoadsToTheSameTasks) {
    const auto result = Orvena::Testing::RunProcess(
        "/usr/bin/python3",
        {"-c",
         "import sys, xml.etree.ElementTree as E\n"
         "r = E.Element('TASKCFG', {'context': '3', 'machineId': '9000000000', 'deploymentId': sys.argv[2]})\n"
         "t = E.SubElement(r, 'TASK', {'ID': 'RZ4_COMMAND', 'Extra': 'ignored'})\n"
         "E.SubElement(t, 'PARAM', {'VALUE': '/x', 'ID': 'CommandId'})\n"
         "E.SubElement(t, 'PARAM', {'ID': '2', 'VALUE': 'caf\\u00e9 \"q\"'})\n"
         "E.SubElement(r, 'TASK', {'ID': 'GENERIC_COMMAND'})\n"
         "E.ElementTree(r).write(sys.argv[1], encoding='utf-8', xml_declaration=True)\n",
         Platform::MapPath(kFile).string(), Narrow(kId)});
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    const auto sequence = CPostBootActionSequence::Load(kFile);
    EXPECT_EQ(sequence.GetContext(), 3);
    // The value is above 4,294,967,295, so it would be lost if the machine ID were read into 32
    // bits.
    EXPECT_EQ(sequence.GetMachineId(), 9'000'000'000);
    EXPECT_EQ(sequence.GetDeploymentId(), KVCore::CGuid::Parse(kId));
    EXPECT_THAT(Ids(sequence), ElementsAre(L"RZ4_COMMAND", L"GENERIC_COMMAND"));
    // The file has CommandId first, but "2" (U+0032) sorts before "C" (U+0043), so the pairs come
    // out the other way round.
    EXPECT_THAT(sequence.GetTasks().front().GetParameters(),
                ElementsAre(Pair(L"2", L"caf\u00e9 \"q\""), Pair(L"CommandId", L"/x")));
    EXPECT_TRUE(sequence.GetTasks().back().GetParameters().empty());
}

TEST_F(PostBootActionSequenceTest, ReadingRules) {
    // The capture has to exist before Load runs, since it hears only what is traced during its
    // lifetime.
    Testing::DeployTraceCapture trace;
    // One document holds several irregularities: unknown root attributes, a second `p` nested in
    // an unknown element, a PARAM without VALUE, and a TASK without ID inside an unknown `group`.
    Write("<?xml version='1.0'?>\n<!-- queued -->\n<TASKCFG machineId='7' color='red' size='2'>\n"
          "  <TASK ID='A'><PARAM ID='p' VALUE='first'/><x><PARAM ID='p' VALUE='second'/></x><PARAM ID='q'/></TASK>\n"
          "  <group><TASK/></group>\n"
          "</TASKCFG>\n");
    const auto sequence = CPostBootActionSequence::Load(kFile);
    EXPECT_EQ(sequence.GetMachineId(), 7);
    // An absent deploymentId is no error; the ID stays the default GUID.
    EXPECT_EQ(sequence.GetDeploymentId(), KVCore::CGuid());
    // The TASK inside `group` is found although it is not a direct child of the root, and its
    // missing ID reads as an empty string.
    ASSERT_THAT(Ids(sequence), ElementsAre(L"A", L""));
    // The nested `p` does not replace the value "first", and the missing VALUE of `q` gives an
    // empty string rather than dropping the parameter.
    EXPECT_THAT(sequence.GetTasks().front().GetParameters(), ElementsAre(Pair(L"p", L"first"), Pair(L"q", L"")));
    const auto messages = trace.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), L"Ignoring unrecognized attribute 'color'"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), L"Ignoring unrecognized attribute 'size'"), 1);
}

TEST_F(PostBootActionSequenceTest, RefusedFiles) {
    Write("<TASKS><TASK ID='STATUS_REPORT'/></TASKS>");
    EXPECT_EQ(Testing::MessageOf<KVCore::CInvalidOperationException>([] { CPostBootActionSequence::Load(kFile); }),
              L"Unexpected root element 'TASKS' in post-boot xml.");
    // Well-formed up to its end but without a root element, which must fail instead of giving an
    // empty sequence.
    Write("<?xml version='1.0'?><!-- nothing -->");
    EXPECT_ANY_THROW(CPostBootActionSequence::Load(kFile));
    Write("<TASKCFG machineId='x'/>");
    EXPECT_ANY_THROW(CPostBootActionSequence::Load(kFile));
    std::filesystem::remove(Platform::MapPath(kFile));
    // With neither the file nor a temporary file present, the Win32 error itself reaches the
    // caller; 2 is the code for a file that was not found.
    const auto missing = Testing::Caught<KVWin32::CWin32Exception>([] { CPostBootActionSequence::Load(kFile); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->GetCode(), 2);
}

// A save killed after writing "<file>.tmp" and before renaming it: what loads next time.
TEST_F(PostBootActionSequenceTest, ASaveCutShortBeforeItsRenameIsFinishedByTheNextLoad) {
    // Produces the file contents with the real Save, so the cases below start from exactly the
    // bytes that a finished save leaves.
    const auto saved = [](std::initializer_list<const wchar_t*> ids) {
        CPostBootActionSequence sequence;
        sequence.SetDeploymentId(KVCore::CGuid::Parse(kId));
        for (const wchar_t* id : ids) sequence.AddTask(CPostBootTask(id, {{L"MachineStatus", L"Finished"}}));
        sequence.Save(kFile);
        return Orvena::Testing::ReadFile(Platform::MapPath(kFile));
    };
    const std::string older = saved({L"RZ4_COMMAND"});
    const std::string later = saved({L"RZ4_COMMAND", L"STATUS_REPORT"});
    // Keeps three characters of the first closing tag, so the text ends in "</T": broken inside an
    // element, as a partial write could leave it.
    const std::string laterCut = later.substr(0, later.find("</TASK>") + 3);
    const std::filesystem::path temporary = Platform::MapPath(std::wstring(kFile) + L".tmp");
    // An empty optional stands for a file that does not exist, which differs from an empty string,
    // a file of zero length.
    struct Case {
        const char* name;
        std::optional<std::string> file, temporary;
        std::vector<std::wstring> loads;  // empty: the load fails
        std::optional<std::string> fileAfter;
    };
    // A temporary file takes the place of the real one only if it is one complete document. The
    // fourth case has a complete root followed by a second one, so reaching the end of the first
    // root is not enough to accept it.
    const Case cases[] = {
        {"only a complete temporary file", std::nullopt, later, {L"RZ4_COMMAND", L"STATUS_REPORT"}, later},
        {"a complete temporary file beside the older file", older, later, {L"RZ4_COMMAND", L"STATUS_REPORT"}, later},
        {"a temporary file cut short beside the older file", older, laterCut, {L"RZ4_COMMAND"}, older},
        {"a temporary file with something after its root", older, later + "<TASKCFG/>", {L"RZ4_COMMAND"}, older},
        {"only a temporary file cut short", std::nullopt, laterCut, {}, std::nullopt},
        {"only an empty temporary file", std::nullopt, "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file here, which would turn an "only a temporary file"
        // case into a different one.
        std::filesystem::remove(Platform::MapPath(kFile));
        if (c.file) Write(*c.file);
        Orvena::Testing::WriteFile(temporary, *c.temporary);
        if (c.loads.empty()) {
            EXPECT_ANY_THROW(CPostBootActionSequence::Load(kFile));
        } else {
            EXPECT_EQ(Ids(CPostBootActionSequence::Load(kFile)), c.loads);
        }
        // Holds in every case, also when Load throws: the temporary file is either renamed or
        // deleted, so it cannot influence a later load.
        EXPECT_FALSE(std::filesystem::exists(temporary));
        EXPECT_EQ(std::filesystem::exists(Platform::MapPath(kFile)), c.fileAfter.has_value());
        if (c.fileAfter) {
            EXPECT_EQ(Read(), *c.fileAfter);
        }
    }
}

TEST_F(PostBootActionSequenceTest, AnEmptySequenceSavesLoadsAndProcessesToNothing) {
    CPostBootActionSequence().Save(kFile);
    // The root closes itself when there are no tasks, and `context` is written even at its default
    // of 0.
    EXPECT_THAT(Read(), ::testing::HasSubstr("context=\"0\" />"));
    Write("<TASKCFG/>");
    auto sequence = CPostBootActionSequence::Load(kFile);
    EXPECT_TRUE(sequence.GetTasks().empty());
    // A null deploy function is acceptable here because no task asks for it; the empty result
    // means that no retry is wanted.
    EXPECT_FALSE(sequence.ProcessPostRebootTasksImpl(nullptr, L"r2.txt"));
}

// Tasks that answer with the retry time their "at" parameter names, without running commands.
class CRetryingSequence final : public CPostBootActionSequence {
public:
    explicit CRetryingSequence(CPostBootActionSequence sequence) : CPostBootActionSequence(std::move(sequence)) {}
    // Replaces only the dispatch of a single task, so the loop in the base class, which picks the
    // retry time and removes tasks, is what gets tested.
    std::optional<KVCore::CDateTime> DispatchPostRebootTask(const PostBootDeployFunction&, const CPostBootTask& task,
                                                             const std::wstring&) const override {
        return KVCore::CDateTime::ParseExact(task.GetParameters().at(L"at").c_str(), L"O");
    }
};

TEST_F(PostBootActionSequenceTest, TheEarliestRetryWinsAndEveryTaskIsGone) {
    CPostBootActionSequence sequence;
    // The earliest time stands in the middle, so neither "first wins" nor "last wins" would pass.
    for (const wchar_t* at : {L"2026-03-01T10:05:00.0000000Z", L"2026-03-01T10:00:00.0000000Z",
                              L"2026-03-01T10:10:00.0000000Z"}) {
        sequence.AddTask(CPostBootTask(L"STATUS_REPORT", {{L"at", at}}));
    }
    Testing::DeployTraceCapture trace;
    CRetryingSequence retrying(sequence);
    const auto retry = retrying.ProcessPostRebootTasksImpl(nullptr, L"r2.txt");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->ToString(L"O"), L"2026-03-01T10:00:00.0000000Z");
    EXPECT_TRUE(retrying.GetTasks().empty());
    EXPECT_THAT(trace.Messages(), ::testing::Contains(L"Command STATUS_REPORT requested status retry at 03/01/2026 10:00:00."));
}

TEST_F(PostBootActionSequenceTest, AnUnknownCommandStopsTheProcessingAndStaysListed) {
    // One name has a trailing space and the other differs only in case: command names must match
    // exactly, without trimming or folding.
    for (const wchar_t* unknown : {L"DEPLOY_PATCH ", L"status_report"}) {
        std::vector<std::wstring> deployed;
        const PostBootDeployFunction deploy = [&](const patchCatalogData::CPatchSpecifier& patch, const std::wstring&) {
            deployed.push_back(patch.ToString());
        };
        const CPostBootTask::Parameters patch = {
            {L"PatchId", L"0f8fad5b-d9cb-469f-a165-70867728950e"}, {L"RegionId", L"1033"}, {L"InstanceName", L""}};
        CPostBootActionSequence sequence;
        // A known task on each side of the unknown one shows that the first is done and removed,
        // while the third is not reached.
        sequence.AddTask(CPostBootTask(L"DEPLOY_PATCH", patch));
        sequence.AddTask(CPostBootTask(unknown, patch));
        sequence.AddTask(CPostBootTask(L"DEPLOY_PATCH", patch));
        EXPECT_EQ(Testing::MessageOf<KVCore::CNotSupportedException>(
                      [&] { sequence.ProcessPostRebootTasksImpl(deploy, L"r2.txt"); }),
                  unknown);
        EXPECT_THAT(deployed, ElementsAre(L"0f8fad5b-d9cb-469f-a165-70867728950e,1033"));
        // The failing task stays at the head of the list and the one behind it is kept, so neither
        // is lost when processing throws.
        EXPECT_THAT(Ids(sequence), ElementsAre(unknown, L"DEPLOY_PATCH"));
    }
}

}  // namespace
}  // namespace KVDeployment
