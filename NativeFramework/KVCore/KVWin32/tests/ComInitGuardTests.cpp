/*
 * The tests check that a COM guard undoes exactly the initialisation it made itself, and how it
 * behaves on a thread already in another kind of apartment. Each runs in a new thread, because COM
 * apartments belong to threads and a new one starts without any.
 */
#include <gtest/gtest.h>

#include <thread>

#include "NativeFramework/KVCore/KVWin32/ComInitGuard.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/System/ComApartment.h"

namespace {

using namespace KVWin32;

TEST(ComInitGuardTest, GuardsNestAndUndoTheirInitialisation) {
    std::thread([] {
        {
            CComInitGuard outer(true);
            EXPECT_TRUE(outer.Initialized());
            CComInitGuard inner(true);
            EXPECT_TRUE(inner.Initialized());
        }
        // Both guards are gone: the thread is back to no apartment.
        EXPECT_EQ(Platform::CoInitializeEx(nullptr, Platform::COINIT_APARTMENTTHREADED), 0);
        // Balances the successful call above.
        Platform::CoUninitialize();
    }).join();
}

TEST(ComInitGuardTest, ThreadInAnotherApartment) {
    std::thread([] {
        ASSERT_EQ(Platform::CoInitializeEx(nullptr, Platform::COINIT_APARTMENTTHREADED), 0);
        {
            // With false a refused initialisation is only reported through Initialized(); with
            // true, below, it throws.
            CComInitGuard quiet(false);
            EXPECT_FALSE(quiet.Initialized());
        }
        try {
            CComInitGuard strict(true);
            ADD_FAILURE() << "no exception";
        } catch (const CComException& e) {
            // The code is a signed number, negative here, so it is cast before the comparison.
            EXPECT_EQ(static_cast<std::uint32_t>(e.GetCode()), 0x80010106u);
        }
        // The single-threaded initialisation is still there, untouched by the guards.
        EXPECT_EQ(Platform::CoInitializeEx(nullptr, Platform::COINIT_APARTMENTTHREADED), Platform::S_FALSE);
        // Two calls, as S_FALSE also counts as a successful initialisation that needs its own
        // release.
        Platform::CoUninitialize();
        Platform::CoUninitialize();
    }).join();
}

}  // namespace
