/*
 * Exercises the disk controls through the public calls, CreateFileW, DeviceIoControl and
 * CloseHandle, against a single fixture drive. SetUp writes only a descriptor file for drive 0, so
 * the tests can cover opening, the partial descriptor reply and the error codes of refused
 * requests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Storage/StorageDevice.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

class StorageDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = DiskFixtureFolder() / "PhysicalDrive0";
        // Creating this folder also makes FindDrive use fixtures, so the disks of the machine
        // running the tests play no part.
        std::filesystem::create_directories(folder);
        STORAGE_DEVICE_DESCRIPTOR descriptor{};
        descriptor.Version = sizeof(descriptor);
        // Size equals the fixed part because no serial text follows it.
        descriptor.Size = sizeof(descriptor);
        descriptor.BusType = BusTypeSas;
        std::string bytes(sizeof(descriptor), '\0');
        std::memcpy(bytes.data(), &descriptor, sizeof(descriptor));
        Orvena::Testing::WriteFile(folder / "descriptor", bytes);
    }

    static HANDLE Open(const wchar_t* path, DWORD disposition = OPEN_EXISTING) {
        return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr);
    }

    // As a member it is constructed before SetUp runs, which matters because DiskFixtureFolder is
    // derived from the platform root.
    Orvena::Testing::ScopedPlatformRoot _root;
};

TEST_F(StorageDeviceTest, DrivesOpenByNumberInAnyCaseAndOnlyAsExisting) {
    HANDLE drive = Open(L"\\\\.\\physicaldrive0");
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(drive));
    EXPECT_EQ(Open(L"\\\\.\\PhysicalDrive1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Drive 0 exists, so this failure comes from the disposition and not from a missing drive.
    EXPECT_EQ(Open(L"\\\\.\\PhysicalDrive0", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(StorageDeviceTest, DescriptorFillsWhatFitsAndOtherControlsFail) {
    HANDLE drive = Open(L"\\\\.\\PhysicalDrive0");
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query{};
    STORAGE_DESCRIPTOR_HEADER header{};
    DWORD returned = 0;
    // The buffer holds 8 of the descriptor's 40 bytes, yet the call succeeds: the count is what
    // was copied, while header.Size is the full length.
    ASSERT_TRUE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header),
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof(header));
    EXPECT_EQ(header.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR));
    // No IDENTIFY data and no serial page in this image.
    BYTE buffer[600] = {};
    // Neither size causes this failure: 33 bytes is a whole SENDCMDINPARAMS, and 600 exceeds the
    // 528-byte reply.
    EXPECT_FALSE(DeviceIoControl(drive, SMART_RCV_DRIVE_DATA, buffer, 33, buffer, sizeof(buffer), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The code is refused before any handler looks at the null input.
    EXPECT_FALSE(DeviceIoControl(drive, 0x70000, nullptr, 0, buffer, sizeof(buffer), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(drive);
    // The same query succeeded above, so only the closed handle can make it fail.
    EXPECT_FALSE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header),
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace Platform
