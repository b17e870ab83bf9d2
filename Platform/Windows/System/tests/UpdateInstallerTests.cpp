/*
 * Checks the update installer object, created through the COM call, whose answers are steered by
 * small files under windows/update in the platform root. A manual clock is installed for each
 * test, so an end time written in a file can be reached without waiting.
 */
#include "Platform/Windows/System/UpdateInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/ComClasses.h"

namespace Platform {
namespace {

class UpdateInstallerTest : public ::testing::Test {
protected:
    void Update(const char* name, const std::string& content = "") {
        std::filesystem::create_directories(root.Path() / "windows" / "update");
        Orvena::Testing::WriteFile(root.Path() / "windows" / "update" / name, content);
    }
    // The creation call returns a reference that the caller owns. Attach takes it over without
    // adding another, so the object is released once.
    CComPtr<IUpdateInstaller> Create() {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_UpdateInstaller, nullptr, CLSCTX_INPROC_SERVER, IID_IUpdateInstaller, &object), S_OK);
        CComPtr<IUpdateInstaller> installer;
        installer.Attach(static_cast<IUpdateInstaller*>(object));
        return installer;
    }
    VARIANT_BOOL Busy(IUpdateInstaller& installer, HRESULT expected = S_OK) {
        // Starts at 7, which is neither VARIANT_TRUE nor VARIANT_FALSE, so an output left
        // unwritten shows up.
        VARIANT_BOOL busy = 7;
        EXPECT_EQ(installer.get_IsBusy(&busy), expected);
        return busy;
    }

    Orvena::Testing::ScopedPlatformRoot root;
    // 2026-03-01T00:00:00Z
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'772'323'200)));
    // Declared after the clock because members are built in this order and it needs the finished
    // clock.
    ScopedClock scopedClock{clock};
};

TEST_F(UpdateInstallerTest, BusyFollowsTheFileAndItsEndTime) {
    auto installer = Create();
    EXPECT_EQ(Busy(*installer.Get()), VARIANT_FALSE);
    Update("installer.busy");
    EXPECT_EQ(Busy(*installer.Get()), VARIANT_TRUE);
    Update("installer.busy", "2026-03-01T00:00:05Z\n");
    EXPECT_EQ(Busy(*installer.Get()), VARIANT_TRUE);
    // The clock now stands exactly at the end time, and the installer already counts as free.
    clock->Advance(std::chrono::seconds(5));
    EXPECT_EQ(Busy(*installer.Get()), VARIANT_FALSE);
    Update("isbusy.fails");
    Busy(*installer.Get(), E_FAIL);
}

TEST_F(UpdateInstallerTest, CreationFailures) {
    // Starts as a non-null value to show that a failed creation clears the pointer.
    void* object = reinterpret_cast<void*>(1);
    const CLSID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // The class is known but lacks this interface, which is a different error from an unregistered
    // class.
    EXPECT_EQ(CoCreateInstance(CLSID_UpdateInstaller, nullptr, CLSCTX_INPROC_SERVER, IID_IStream, &object), E_NOINTERFACE);
    Update("absent");
    EXPECT_EQ(CoCreateInstance(CLSID_UpdateInstaller, nullptr, CLSCTX_INPROC_SERVER, IID_IUpdateInstaller, &object),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace Platform
