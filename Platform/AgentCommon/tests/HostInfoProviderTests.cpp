/*
 * Checks that the machine's name comes from the name file when there is one, and otherwise from
 * gethostname.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "Platform/AgentCommon/HostInfoProvider.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using Orvena::Common::HostInfoProvider;

TEST(HostInfoProviderTest, MachineWithoutANameFileHasTheKernelsHostName) {
    Orvena::Testing::ScopedPlatformRoot root;
    char host[HOST_NAME_MAX + 1] = {};
    // One byte is held back so the zeroed array stays terminated even if the name fills the rest.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(HostInfoProvider::GetHostName(), host);
}

TEST(HostInfoProviderTest, NameFileNamesTheMachine) {
    Orvena::Testing::ScopedPlatformRoot root;
    std::filesystem::create_directories(HostInfoProvider::HostNameFixturePath().parent_path());
    Orvena::Testing::WriteFile(HostInfoProvider::HostNameFixturePath(), "PC-01\r\n");
    EXPECT_EQ(HostInfoProvider::GetHostName(), "PC-01");
}

}  // namespace
