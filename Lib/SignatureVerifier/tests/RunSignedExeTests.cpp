/*
 * Runs RunSignedExe on copies of a small test program and judges by what the program leaves behind
 * whether it was started. Program makes a signed or unsigned copy, and Run starts it with a fresh
 * marker file, waits for its end and compares the marker's content, or returns the refusal's
 * message. The other tests cover the handle slot and the file lock that keeps a checked program
 * from being replaced. Handles that Run opens for itself are gathered and closed in TearDown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Lib/SignatureVerifier/PublisherNames.h"
#include "Lib/SignatureVerifier/RunSignedExe.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "Platform/TestSupport/CodeSigning.h"
#include "Platform/TestSupport/CodeSigningCertificates.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/Process/Synchronization.h"
#include "Platform/Windows/System/LastError.h"

namespace {

namespace fs = std::filesystem;

const std::vector<const wchar_t*> kSubjects(authenticode::MakerPublisherNames.begin(),
                                            authenticode::MakerPublisherNames.end());

class RunSignedExeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Orvena::Testing::TrustRootCertificate(Orvena::Testing::GetCodeSigningCertificates().Der("root"));
        m_folder = m_temp.Path() / "signed tools";
        fs::create_directories(m_folder);
    }
    void TearDown() override {
        // Closes what Run collected. A test that passes its own slot owns the handle in it and has
        // to add it to the list itself.
        for (Platform::HANDLE handle : m_handles) Platform::CloseHandle(handle);
    }

    // The test program signed by the named certificate ("" for none), in a folder whose name
    // has a blank.
    fs::path Program(const std::string& name, const std::string& certificate) {
        const fs::path path = m_folder / (name + ".exe");
        if (certificate.empty()) {
            // copy_file throws when the target exists, so a test can use each name for an unsigned
            // program once only.
            fs::copy_file(SIGNED_TEST_PROGRAM, path);
        } else {
            Orvena::Testing::SignElf(SIGNED_TEST_PROGRAM, path, certificate);
        }
        return path;
    }

    // Starts the program with a marker file and two arguments; the message of the refusal, or
    // "" once the program has run and written its marker.
    std::wstring Run(const fs::path& program, const std::vector<const wchar_t*>& subjects,
                     Platform::HANDLE* slot = nullptr) {
        // The counter gives each run its own file ("marker 0", "marker 1"), so a marker left by an
        // earlier run cannot pass for this one's.
        const fs::path marker = m_temp.Path() / ("marker " + std::to_string(m_runs++));
        // The marker's path has a blank and must be quoted to arrive as one argument.
        const std::wstring parameters = L"\"" + marker.wstring() + L"\" first \"second argument\"";
        Platform::HANDLE handle = nullptr;
        try {
            // The issuer list is always empty here, so an empty subject list leaves both empty and
            // any trusted signer passes.
            SignatureVerifier::RunSignedExe(program.wstring(), parameters, subjects, {}, slot != nullptr ? slot : &handle);
        } catch (const KVCore::CException& e) {
            // A refusal must come before the start, and a marker would show that the program ran.
            EXPECT_FALSE(fs::exists(marker));
            return e.GetMessage();
        }
        Platform::HANDLE process = slot != nullptr ? *slot : handle;
        // RunSignedExe does not wait for the program, so the marker is complete only after the
        // process has ended. The limit is 30 seconds.
        EXPECT_EQ(Platform::WaitForSingleObject(process, 30000), Platform::WAIT_OBJECT_0);
        if (slot == nullptr) m_handles.push_back(handle);
        // The last argument arriving on one line shows that the quotes were passed on intact.
        EXPECT_EQ(Orvena::Testing::ReadFile(marker), "first\nsecond argument\n");
        return L"";
    }

    Orvena::Testing::ScopedPlatformRoot m_root;
    Orvena::Testing::TempDir m_temp;
    fs::path m_folder;
    std::vector<Platform::HANDLE> m_handles;
    int m_runs = 0;
};

TEST_F(RunSignedExeTest, StartsOnlyProgramsThatPassTheCheck) {
    EXPECT_EQ(Run(Program("maker", "publisher"), kSubjects), L"");
    EXPECT_EQ(Run(Program("unsigned", ""), kSubjects), L"RunSignedExe error executable file is unsigned");
    EXPECT_EQ(Run(Program("unlisted", "unlisted"), kSubjects), L"RunSignedExe error executable file is unsigned");
    EXPECT_EQ(Run(Program("stray", "straypublisher"), kSubjects), L"RunSignedExe error executable file is corrupt");
    const fs::path corrupt = Program("corrupt", "publisher");
    std::string bytes = Orvena::Testing::ReadFile(corrupt);
    // Changes the program after signing, so the signature is still there but no longer fits the
    // content.
    bytes[300] ^= 0x01;
    Orvena::Testing::WriteFile(corrupt, bytes);
    EXPECT_EQ(Run(corrupt, kSubjects), L"RunSignedExe error executable file is corrupt");
    EXPECT_EQ(Run(m_folder / "missing.exe", kSubjects), L"RunSignedExe error executable does not exist");
    // With both lists empty any trusted signer will do, but a signature is still required.
    EXPECT_EQ(Run(Program("any", "unlisted"), {}), L"");
    // Uses the copy made for the second check above.
    EXPECT_EQ(Run(m_folder / "unsigned.exe", {}), L"RunSignedExe error executable file is unsigned");
}

TEST_F(RunSignedExeTest, ASecondStartIntoTheSlotClosesTheFirstHandle) {
    const fs::path program = Program("maker", "publisher");
    Platform::HANDLE slot = nullptr;
    ASSERT_EQ(Run(program, kSubjects, &slot), L"");
    // Kept only to ask about it later; the second start closes it.
    const Platform::HANDLE first = slot;
    ASSERT_EQ(Run(program, kSubjects, &slot), L"");
    // Equal values would make the next query reach the new process and succeed, so the check for
    // the closed handle needs them to differ.
    EXPECT_NE(slot, first);
    Platform::DWORD code = 0;
    EXPECT_FALSE(Platform::GetExitCodeProcess(first, &code));
    EXPECT_TRUE(Platform::GetExitCodeProcess(slot, &code));
    // Run has already waited for the process, so this is its final code; the program returns 0
    // only if its marker was written.
    EXPECT_EQ(code, 0u);
    m_handles.push_back(slot);
}

TEST_F(RunSignedExeTest, TheHeldFileCanBeCheckedButNotReplaced) {
    const fs::path program = Program("maker", "publisher");
    // Held the way RunSignedExe holds it while it checks and starts the program.
    KVCore::IO::CFileStream held(program.wstring(), Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    // The stream shares reading, so the check can open the file a second time while it is held.
    EXPECT_TRUE(authenticode::IsSignedByOSTrustedSigner(program.wstring()));
    // The stream does not share writing, so a request for write access must fail.
    const Platform::HANDLE writer = Platform::CreateFileW(program.wstring().c_str(), Platform::GENERIC_WRITE, 0, nullptr,
                                                          Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, Platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::GetLastError(), 32u);  // ERROR_SHARING_VIOLATION
    Orvena::Testing::WriteFile(m_folder / "other.exe", "another program");
    // Renaming another file over the program would replace it without opening it for writing, so
    // this way has to be barred as well.
    EXPECT_FALSE(Platform::MoveFileExW((m_folder / "other.exe").wstring().c_str(), program.wstring().c_str(),
                                       Platform::MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Platform::GetLastError(), 5u);  // ERROR_ACCESS_DENIED: the target is open
}

}  // namespace
