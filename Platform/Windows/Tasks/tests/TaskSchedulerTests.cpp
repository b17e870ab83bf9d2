/*
 * Drives the task service, the older job scheduler and the due-task run through their public
 * calls, and compares the results with exact error codes. Each test works on a platform root of
 * its own, where it may write the settings file that makes a service absent or failing. Most tests
 * go through the fixture's helper to a connected root folder and register a small boot task there.
 * Where the return code is not enough, the test looks at the files left under the root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Tasks/TaskScheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform;
using Orvena::Testing::ReadFile;
using Orvena::Testing::ScopedPlatformRoot;
using Orvena::Testing::WriteFile;

class TaskServiceTest : public ::testing::Test {
protected:
    // Connects to the local machine and opens "\". It uses EXPECT because gtest's ASSERT macros
    // work only in functions that return void.
    std::shared_ptr<TaskFolder> Root() {
        std::shared_ptr<TaskService> service;
        EXPECT_EQ(CreateTaskService(service), S_OK);
        EXPECT_EQ(service->Connect(L""), S_OK);
        std::shared_ptr<TaskFolder> folder;
        EXPECT_EQ(service->GetFolder(L"\\", folder), S_OK);
        return folder;
    }
    static TaskDefinition Definition() {
        TaskDefinition definition;
        definition.path = L"/bin/true";
        TaskTrigger boot;
        boot.type = TASK_TRIGGER_BOOT;
        definition.triggers.push_back(boot);
        return definition;
    }
    // gtest builds a new fixture for every test, so tasks and settings do not carry over from one
    // test to the next.
    ScopedPlatformRoot root;
};

TEST_F(TaskServiceTest, NamesThatWouldLeaveTheStoreAreRefused) {
    auto folder = Root();
    std::shared_ptr<TaskFolder> created;
    // CreateFolder and RegisterTaskDefinition refuse bad names with different codes: invalid name
    // here, invalid parameter below.
    for (const std::wstring name : {L"..\\..\\evil", L"a\\..\\..\\b", L"x/y"}) {
        EXPECT_EQ(folder->CreateFolder(name, created), HResultFromWin32(ERROR_INVALID_NAME)) << name.size();
    }
    for (const std::wstring name : {L"..", L"a\\b", L"../x", L""}) {
        EXPECT_EQ(folder->RegisterTaskDefinition(name, Definition(), TASK_CREATE_OR_UPDATE, L"SYSTEM", std::nullopt,
                                                 TASK_LOGON_SERVICE_ACCOUNT),
                  HResultFromWin32(ERROR_INVALID_PARAMETER));
    }
    std::shared_ptr<JobScheduler> jobs;
    ASSERT_EQ(CreateJobScheduler(jobs), S_OK);
    JobDefinition job;
    EXPECT_EQ(jobs->NewWorkItem(L"..\\x", job), HResultFromWin32(ERROR_INVALID_NAME));
    EXPECT_EQ(jobs->Delete(L"..\\..\\Windows\\win"), HResultFromWin32(ERROR_INVALID_NAME));
    EXPECT_FALSE(fs::exists(root.Path() / "drive_c" / "evil"));
}

// Settings take effect without a restart: the file is replaced twice within the test, and the next
// call follows it.
TEST_F(TaskServiceTest, InstalledStatesAndCountedFailures) {
    WriteFile(root.Path() / "machine" / "taskscheduler",
              "v1=failing\nat=absent\nfail=DeleteTask 0x80070005 2\n");
    std::shared_ptr<JobScheduler> jobs;
    EXPECT_EQ(CreateJobScheduler(jobs), E_FAIL);
    BYTE* none = nullptr;
    DWORD id = 0;
    EXPECT_EQ(NetScheduleJobAdd(nullptr, none, &id), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The settings for v1 and at leave the 2.0 service working, so a task can still be registered.
    auto folder = Root();
    ASSERT_EQ(folder->RegisterTaskDefinition(L"t", Definition(), TASK_CREATE_OR_UPDATE, L"SYSTEM", std::nullopt,
                                             TASK_LOGON_SERVICE_ACCOUNT),
              S_OK);
    // The count of 2 fails two calls and leaves the task alone. The third call deletes it, which
    // the fourth proves by finding nothing.
    EXPECT_EQ(folder->DeleteTask(L"t"), static_cast<HRESULT>(0x80070005u));
    EXPECT_EQ(folder->DeleteTask(L"t"), static_cast<HRESULT>(0x80070005u));
    EXPECT_EQ(folder->DeleteTask(L"t"), S_OK);
    EXPECT_EQ(folder->DeleteTask(L"t"), HResultFromWin32(ERROR_FILE_NOT_FOUND));

    WriteFile(root.Path() / "machine" / "taskscheduler", "v2=absent\n");
    std::shared_ptr<TaskService> service;
    EXPECT_EQ(CreateTaskService(service), REGDB_E_CLASSNOTREG);
    WriteFile(root.Path() / "machine" / "taskscheduler", "v2=failing\n");
    // An absent service fails on creation, a failing one only on Connect.
    ASSERT_EQ(CreateTaskService(service), S_OK);
    EXPECT_EQ(service->Connect(L""), HResultFromWin32(ERROR_ACCESS_DENIED));
}

// The password must be given at registration, yet the stored XML may show only the user and the
// kind of logon.
TEST_F(TaskServiceTest, APasswordLogonNeedsAPasswordThatIsNotKept) {
    auto folder = Root();
    EXPECT_EQ(folder->RegisterTaskDefinition(L"p", Definition(), TASK_CREATE_OR_UPDATE, L"alice", std::nullopt,
                                             TASK_LOGON_PASSWORD),
              HResultFromWin32(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(folder->RegisterTaskDefinition(L"p", Definition(), TASK_CREATE_OR_UPDATE, L"alice",
                                             std::wstring(L"hunter2-secret"), TASK_LOGON_PASSWORD),
              S_OK);
    const std::string stored = ReadFile(TasksFolderHost() / "p");
    // Searches for just the start of the password, so a partly stored one would be caught too.
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    EXPECT_NE(stored.find("<UserId>alice</UserId>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<LogonType>Password</LogonType>"), std::string::npos) << stored;
}

TEST_F(TaskServiceTest, OtherMachinesAreNotServed) {
    std::shared_ptr<TaskService> service;
    ASSERT_EQ(CreateTaskService(service), S_OK);
    EXPECT_EQ(service->Connect(L"\\\\elsewhere"), HResultFromWin32(ERROR_BAD_NETPATH));
    std::shared_ptr<JobScheduler> jobs;
    ASSERT_EQ(CreateJobScheduler(jobs), S_OK);
    EXPECT_EQ(jobs->SetTargetComputer(L"elsewhere"), HResultFromWin32(ERROR_BAD_NETPATH));
}

TEST_F(TaskServiceTest, DueRunsReadOnlyLocalTimes) {
    std::vector<std::wstring> removed;
    // An unreadable time gives no result at all, which differs from a run that found nothing due.
    EXPECT_FALSE(StartDueTasks(L"tomorrow", &removed).has_value());
    EXPECT_TRUE(StartDueTasks(L"2026-03-01T10:00", &removed).has_value());
}

}  // namespace
