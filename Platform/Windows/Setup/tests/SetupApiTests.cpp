/*
 * Runs SetupIterateCabinetW over small cabinets that MakeCabinet builds in memory and the fixture
 * writes below the scoped root's drive_c. A Recorder, handed over as the callback's context, notes
 * the notifications in order and gives the answers a test has set. The tests then compare that
 * record, the files found in the out folder and the last error. The last error has to be read
 * straight after the failed call, before another call can change it.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Setup/SetupApi.h"
#include "Platform/Windows/Setup/tests/CabinetWriter.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace Platform;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;
using SetupTests::MakeCabinet;

// Records every notification and answers as told.
struct Recorder {
    struct Seen {
        UINT notification;
        std::wstring name;    // the name in the cabinet, the target, or the next cabinet
        // The file's size, or the next cabinet's number when one is asked for; stays 0 for an
        // extracted file.
        DWORD size = 0;
        // Filled only by SPFILENOTIFY_FILEEXTRACTED, with the result of the extraction.
        UINT error = 0;
    };
    std::vector<Seen> seen;
    std::wstring targetFolder = L"C:\\out\\";
    std::wstring only;  // empty: every file
    // Any value but NO_ERROR becomes the last error of the iteration.
    UINT newCabinetAnswer = 1;
    UINT extractedAnswer = NO_ERROR;

    // Static because the iterator takes a plain function pointer; the recorder comes back through
    // the context.
    static UINT Callback(void* context, UINT notification, std::uintptr_t param1, std::uintptr_t) {
        auto& self = *static_cast<Recorder*>(context);
        switch (notification) {
            case SPFILENOTIFY_FILEINCABINET: {
                auto& info = *reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
                // Noted before the filter below, so skipped files appear in the record too.
                self.seen.push_back({notification, info.NameInCabinet, info.FileSize});
                if (!self.only.empty() && self.only != info.NameInCabinet) return FILEOP_SKIP;
                const std::wstring target = self.targetFolder + info.NameInCabinet;
                std::wcscpy(info.FullTargetName, target.c_str());
                return FILEOP_DOIT;
            }
            case SPFILENOTIFY_FILEEXTRACTED: {
                const auto& paths = *reinterpret_cast<const FILEPATHS_W*>(param1);
                self.seen.push_back({notification, paths.Target, 0, paths.Win32Error});
                return self.extractedAnswer;
            }
            case SPFILENOTIFY_NEEDNEWCABINET: {
                const auto& info = *reinterpret_cast<const CABINET_INFO_W*>(param1);
                self.seen.push_back({notification, info.CabinetFile, info.CabinetNumber});
                return self.newCabinetAnswer;
            }
        }
        return 0;
    }
};

class SetupIterateCabinetTest : public ::testing::Test {
protected:
    // Overwrites the same file each time, so a test can go from one cabinet to the next. Writing
    // it also makes sure the in folder exists.
    std::filesystem::path Put(const std::string& bytes) {
        WriteFile(root.Path() / "drive_c" / "in" / "test.cab", bytes);
        return root.Path() / "drive_c" / "in" / "test.cab";
    }
    BOOL Iterate(Recorder& recorder) {
        // The case differs from the "in/test.cab" that Put writes, so each run also depends on the
        // lookup ignoring case.
        return SetupIterateCabinetW(L"C:\\In\\TEST.cab", 0, &Recorder::Callback, &recorder);
    }
    // Takes a host path with forward slashes, unlike the names inside the cabinet.
    std::filesystem::path Out(const std::string& name) { return root.Path() / "drive_c" / "out" / name; }

    ScopedPlatformRoot root;
};

TEST_F(SetupIterateCabinetTest, NotifiesEachFileAndWritesWhatIsAskedFor) {
    Put(MakeCabinet({{"a.txt", "alpha"}, {"sub\\b.txt", "bravo!"}, {"c.txt", ""}}));
    Recorder recorder;
    recorder.only = L"sub\\b.txt";
    ASSERT_TRUE(Iterate(recorder)) << GetLastError();
    // One notification for each of the three files and one for the extraction of b.txt, which
    // comes before c.txt is offered.
    ASSERT_EQ(recorder.seen.size(), 4u);
    EXPECT_EQ(recorder.seen[0].name, L"a.txt");
    EXPECT_EQ(recorder.seen[0].size, 5u);
    EXPECT_EQ(recorder.seen[1].name, L"sub\\b.txt");
    EXPECT_EQ(recorder.seen[2].notification, SPFILENOTIFY_FILEEXTRACTED);
    EXPECT_EQ(recorder.seen[2].name, L"C:\\out\\sub\\b.txt");
    EXPECT_EQ(recorder.seen[2].error, 0u);
    EXPECT_EQ(recorder.seen[3].name, L"c.txt");
    EXPECT_EQ(ReadFile(Out("sub/b.txt")), "bravo!");  // the missing folder was made
    EXPECT_FALSE(std::filesystem::exists(Out("a.txt")));
}

TEST_F(SetupIterateCabinetTest, NamesKeepTheirEncoding) {
    // The first name is a single ISO-8859-1 byte for its accented letter and is not marked as
    // UTF-8; the second is marked and uses two bytes for one letter.
    Put(MakeCabinet({{"caf\xE9.txt", "latin", false}, {"\xC3\xBC.txt", "utf-8", true}}));
    Recorder recorder;
    ASSERT_TRUE(Iterate(recorder));
    EXPECT_EQ(recorder.seen[0].name, L"caf\u00E9.txt");
    // Index 1 is the extraction of the first file, so the second name is at 2.
    EXPECT_EQ(recorder.seen[2].name, L"\u00FC.txt");
    // On disk the name is UTF-8, whatever its encoding in the cabinet: byte E9 has become C3 A9.
    EXPECT_EQ(ReadFile(Out("caf\xC3\xA9.txt")), "latin");
}

TEST_F(SetupIterateCabinetTest, DamagedDataFailsThatFileAndLeavesNoPartOfIt) {
    std::string cabinet = MakeCabinet({{"a.txt", std::string(200, 'a')}});
    // The cabinet ends with its 200 bytes of data, so the tenth byte from the end is one of them.
    // Flipping a bit turns 'a' into '`' and the block's checksum no longer fits.
    cabinet[cabinet.size() - 10] ^= 0x01;
    Put(cabinet);
    Recorder recorder;
    ASSERT_TRUE(Iterate(recorder));  // the callback took the error and went on
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[1].error, static_cast<UINT>(ERROR_INVALID_DATA));
    EXPECT_FALSE(std::filesystem::exists(Out("a.txt")));

    recorder = Recorder();
    // The same damage now ends the iteration, because the callback hands the error back instead of
    // NO_ERROR.
    recorder.extractedAnswer = ERROR_INVALID_DATA;
    EXPECT_FALSE(Iterate(recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(SetupIterateCabinetTest, CabinetsThatCannotBeRead) {
    Recorder recorder;
    // Gives the in folder a file that is no cabinet. The first call below then finds the folder
    // but not its file, the second finds no folder, and the third opens this text.
    Put("this is no cabinet at all");
    EXPECT_FALSE(SetupIterateCabinetW(L"C:\\in\\missing.cab", 0, &Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetupIterateCabinetW(L"C:\\nowhere\\missing.cab", 0, &Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(Iterate(recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // All three fail before the first file, so the callback is never reached.
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(SetupIterateCabinetTest, AnAbortEndsTheIterationWithTheCallbacksError) {
    Put(MakeCabinet({{"a.txt", "alpha"}, {"b.txt", "bravo"}}));
    // Sets the last error itself before it aborts; the iterator must pass on that error and not
    // ERROR_REQUEST_ABORTED. It uses no context, hence the nullptr below.
    struct Aborter {
        static UINT Callback(void*, UINT notification, std::uintptr_t, std::uintptr_t) {
            if (notification != SPFILENOTIFY_FILEINCABINET) return 0;
            SetLastError(ERROR_INVALID_NAME);
            return FILEOP_ABORT;
        }
    };
    EXPECT_FALSE(SetupIterateCabinetW(L"C:\\in\\test.cab", 0, &Aborter::Callback, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(SetupIterateCabinetTest, ACabinetThatContinuesAsksForTheNextOne) {
    SetupTests::CabinetOptions options;
    options.nextCabinet = "test2.cab";
    Put(MakeCabinet({{"a.txt", "alpha"}}, options));
    Recorder recorder;
    recorder.newCabinetAnswer = ERROR_FILE_NOT_FOUND;
    EXPECT_FALSE(Iterate(recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The cabinet's own file is offered and extracted first; the next cabinet is asked for after
    // that.
    ASSERT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(recorder.seen[2].notification, SPFILENOTIFY_NEEDNEWCABINET);
    EXPECT_EQ(recorder.seen[2].name, L"test2.cab");
    // MakeCabinet writes number 0 for this cabinet, and the iterator adds one.
    EXPECT_EQ(recorder.seen[2].size, 1u);  // the next cabinet's number in the set

    recorder = Recorder();
    // Even a callback that agrees to go on gets a failure, since the next cabinet is not opened.
    recorder.newCabinetAnswer = NO_ERROR;
    EXPECT_FALSE(Iterate(recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
