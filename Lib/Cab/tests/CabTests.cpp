/*
 * Runs cab::ExtractFilesFromCab against cabinets on a scratch C: drive and checks the files
 * written, the trace and the result. Cabinets come either from the gcab tool, for ordinary
 * content, or from MakeCabinet, for names and headers the tests choose themselves. Most failure
 * tests also look at the whole drive through Written, because a refused cabinet must leave nothing
 * behind. This rests on the extraction making a checking pass over all names before the pass that
 * writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Lib/Cab/Cab.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/tests/CoreTraceCapture.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Setup/tests/CabinetWriter.h"

namespace {

using KVCore::Diagnostics::TraceEventKind;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

const std::string kAlpha = "alpha\n";
const std::string kBravo(5000, 'b');  // large enough to be compressed

// Every test has its own platform root, whose drive_c directory is what the code under test sees
// as C:.
class CabTest : public ::testing::Test {
protected:
    std::filesystem::path Drive() const { return root.Path() / "drive_c"; }

    // A cabinet made by the cabinet tool from a.txt and sub/B.dat, stored or compressed.
    void MakeWithTool(bool compressed) {
        const auto input = Drive() / "input";
        WriteFile(input / "a.txt", kAlpha);
        WriteFile(input / "sub" / "B.dat", kBravo);
        // The shell takes the input directory as $0 and the rest as "$@". Changing into it first
        // makes gcab store the relative names a.txt and sub/B.dat.
        std::vector<std::string> arguments = {"-c", "cd \"$0\" && exec gcab \"$@\"", input.string(), "-c"};
        if (compressed) arguments.push_back("-z");
        // The cabinet path is relative to the input directory as well, so it ends up in packages
        // beside it.
        for (const char* item : {"../packages/test.cab", "a.txt", "sub/B.dat"}) arguments.push_back(item);
        std::filesystem::create_directories(Drive() / "packages");
        const auto made = Orvena::Testing::RunProcess("/bin/sh", arguments);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(made.exitStatus, 0) << made.output;
    }
    void Put(const std::string& bytes) { WriteFile(Drive() / "packages" / "test.cab", bytes); }

    bool Extract(const std::wstring& name, const std::wstring& folder = L"C:\\dest") {
        return cab::ExtractFilesFromCab(L"C:\\packages\\test.cab", name, folder);
    }
    // Every regular file below the machine's drive but the cabinet tool's input and the cabinet.
    std::vector<std::string> Written() const {
        // Directory iteration has no fixed order, so the tests compare this list only when at most
        // one file is expected.
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Drive())) {
            const std::string path = entry.path().lexically_relative(Drive()).generic_string();
            if (entry.is_regular_file() && path.rfind("input/", 0) != 0 && path.rfind("packages/", 0) != 0) {
                files.push_back(path);
            }
        }
        return files;
    }

    ScopedPlatformRoot root;
};

TEST_F(CabTest, EveryFileGoesToTheFolderStoredOrCompressed) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "stored");
        // Without this the compressed round could pass on files left by the stored one.
        std::filesystem::remove_all(Drive() / "dest");
        MakeWithTool(compressed);
        KVCore::Testing::CoreTraceCapture traces;
        ASSERT_TRUE(Extract(L""));
        EXPECT_EQ(ReadFile(Drive() / "dest" / "a.txt"), kAlpha);
        EXPECT_EQ(ReadFile(Drive() / "dest" / "sub" / "B.dat"), kBravo);
        EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Extracting files from 'C:\\packages\\test.cab'."));
        // The name was given to the tool with a forward slash and comes out of the cabinet with a
        // backslash.
        EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Extracting sub\\B.dat to C:\\dest\\sub\\B.dat"));
        EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Extracted C:\\dest\\a.txt from a.txt"));
    }
}

// The name is matched without regard to case, but the file is written under the spelling that was
// asked for: sub\B.dat in the cabinet becomes SUB\b.DAT on disk.
TEST_F(CabTest, ANamedFileGoesToThePathMadeOfItsWantedName) {
    MakeWithTool(true);
    ASSERT_TRUE(Extract(L"SUB\\b.DAT"));
    EXPECT_EQ(Written(), std::vector<std::string>{"dest/SUB/b.DAT"});
    EXPECT_EQ(ReadFile(Drive() / "dest" / "SUB" / "b.DAT"), kBravo);

    KVCore::Testing::CoreTraceCapture traces;
    EXPECT_FALSE(Extract(L"missing.txt"));
    // Error 2 is file not found. It is reported after the checking pass, so nothing new is
    // written.
    EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Cab extraction failed: Error 2: "));
    EXPECT_EQ(Written(), std::vector<std::string>{"dest/SUB/b.DAT"});
}

TEST_F(CabTest, DamagedOrUnreadableCabinetsFail) {
    MakeWithTool(false);
    std::string bytes = ReadFile(Drive() / "packages" / "test.cab");
    // The cabinet is stored uncompressed and B.dat, 5000 bytes long, comes last, so 100 bytes from
    // the end is within its content.
    bytes[bytes.size() - 100] ^= 0x01;  // inside B.dat's data
    Put(bytes);
    KVCore::Testing::CoreTraceCapture traces;
    EXPECT_FALSE(Extract(L""));
    // The checking pass skips each file's data, so the damage only appears in the writing pass, as
    // error 13, invalid data.
    EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Cab extraction failed: Error 13: "));
    // The partial file has to be gone again; nothing is claimed about a.txt.
    EXPECT_FALSE(std::filesystem::exists(Drive() / "dest" / "sub" / "B.dat"));

    EXPECT_FALSE(cab::ExtractFilesFromCab(L"C:\\packages\\missing.cab", L"", L"C:\\dest"));
    // The right signature with no valid header behind it.
    Put("MSCF but nothing after it");
    EXPECT_FALSE(Extract(L""));
}

TEST_F(CabTest, ACabinetThatContinuesInAnotherFileFailsBeforeWritingAnything) {
    SetupTests::CabinetOptions options;
    options.nextCabinet = "test2.cab";
    Put(SetupTests::MakeCabinet({{"a.txt", kAlpha}}, options));
    EXPECT_FALSE(Extract(L""));
    // Asking for a.txt alone fails too, although its data is complete in this cabinet: the
    // checking pass runs to the end and meets the continuation.
    EXPECT_FALSE(Extract(L"a.txt"));
    EXPECT_TRUE(Written().empty());
}

// A name that would put its file outside the folder fails the whole extraction, before the
// good names before it are written.
TEST_F(CabTest, NamesThatLeaveTheFolderFailBeforeAnythingIsWritten) {
    // Parent elements at the start and in the middle, a full path, a drive without a root, and a
    // leading slash of either kind.
    for (const char* bad : {"..\\x", "sub\\..\\..\\x", "C:\\x", "C:x", "\\x", "/x"}) {
        SCOPED_TRACE(bad);
        Put(SetupTests::MakeCabinet({{"good.txt", kAlpha}, {bad, "escaped"}}));
        KVCore::Testing::CoreTraceCapture traces;
        // The destination is one level down, so a file that climbed out with ".." would still land
        // on the drive, where Written finds it.
        EXPECT_FALSE(Extract(L"", L"C:\\dest\\inner"));
        EXPECT_TRUE(traces.Contains(TraceEventKind::Verbose, L"Cab extraction failed: Error 123: "));
        EXPECT_TRUE(Written().empty());
    }
    // A named file is written to the wanted path, whatever other names the cabinet holds.
    ASSERT_TRUE(Extract(L"good.txt", L"C:\\dest"));
    // The cabinet is the last one from the loop and still holds "/x". With a wanted name, other
    // entries are skipped before their names are checked.
    EXPECT_EQ(Written(), std::vector<std::string>{"dest/good.txt"});
}

TEST_F(CabTest, ATargetOfTwoHundredSixtyCharactersIsRefused) {
    Put(SetupTests::MakeCabinet({{"a.txt", kAlpha}}));
    // "C:\" + folder + "\a.txt": 259 characters fit, 260 do not.
    const std::wstring fits = L"C:\\" + std::wstring(259 - 3 - 6, L'f');
    // 3 characters for the drive, 250 for the folder and 6 for "\a.txt" make 259. One more "g"
    // gives 260, which leaves no room for the terminator.
    ASSERT_TRUE(Extract(L"", fits));
    EXPECT_FALSE(Extract(L"", fits + L"g"));
    EXPECT_FALSE(Extract(L"a.txt", fits + L"g"));
    // The single file is from the extraction that fitted; the two refused ones added none.
    EXPECT_EQ(Written().size(), 1u);
}

}  // namespace
