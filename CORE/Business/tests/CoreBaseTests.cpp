#include <future>

#include <gtest/gtest.h>

#include "CORE/Business/CoreBase.h"

namespace {

struct StartedCore : Orvena::CORE::CoreBase {
    static void MarkStarted() { SetStarted(); }
};

TEST(CoreBaseTest, TheStartedFlagIsProcessWideAndSeenByOtherThreads) {
    EXPECT_FALSE(Orvena::CORE::CoreBase::IsStarted());
    std::async(std::launch::async, [] { StartedCore::MarkStarted(); }).get();
    EXPECT_TRUE(std::async(std::launch::async, [] { return Orvena::CORE::CoreBase::IsStarted(); }).get());
}

}  // namespace
