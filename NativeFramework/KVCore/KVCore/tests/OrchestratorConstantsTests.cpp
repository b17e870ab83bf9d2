#include <gtest/gtest.h>

#include <thread>

#include "NativeFramework/KVCore/KVCore/Environment.h"
#include "NativeFramework/KVCore/KVCore/OrchestratorConstants.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace {

using namespace KVCore;

TEST(OrchestratorConstantsTest, ByteOrderMarkAndRetryJobName) {
    EXPECT_EQ(Utf8ByteOrderMark, (std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF}));
    ASSERT_EQ(std::size(OnlineStatusRetryJobNames), 1u);
    EXPECT_EQ(OnlineStatusRetryJobNames[0], kOnlineStatusRetryJobNameFormat);
    EXPECT_EQ(CString::Format(OnlineStatusRetryJobNames[0], L"3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
              L"LaunchKVDeployForOnlineStatusRetry (3f2504e0-4f89-11d3-9a0c-0305e82c3301)");
}

TEST(OrchestratorConstantsTest, ProductNameIsCutBeforeTheLastDot) {
    EXPECT_EQ(httpDownload::UserAgentProductName(L"C:\\Windows\\KV\\KVDeploy.exe"), L"KVDeploy");
    EXPECT_EQ(httpDownload::UserAgentProductName(L"C:\\x\\a.b.exe"), L"a.b");
    EXPECT_EQ(httpDownload::UserAgentProductName(L"/opt/orvena/KVDeploy"), L"KVDeploy");
}

std::wstring ExpectedArchitecture() {
    switch (CEnvironment::GetProcessorArchitecture()) {
        case 9: return L"x64";
        case 12: return L"arm64";
        case 0: return L"x86";
        default: return L"Unknown";
    }
}

TEST(DefaultUserAgentTest, DescribesProgramSystemAndLocales) {
    Orvena::Testing::ScopedPlatformRoot root;
    // The test program has no version stamp: its name is followed directly by " (".
    const std::unique_ptr<std::wstring> workstation(httpDownload::MakeDefaultUserAgent());
    EXPECT_EQ(*workstation, L"KVCoreTests (W; 10.0.22631; " + ExpectedArchitecture() + L"; en-US; en-US)");

    Orvena::Testing::WriteFile(Platform::Root() / "windows" / "system.ini",
                               "version = 10.0.20348\nproductType = server\nlanguage = 0x0407\n");
    const std::unique_ptr<std::wstring> server(httpDownload::MakeDefaultUserAgent());
    EXPECT_EQ(*server, L"KVCoreTests (S; 10.0.20348; " + ExpectedArchitecture() + L"; de-DE; de-DE)");
}

TEST(DefaultUserAgentTest, ComputedOnceForAllReaders) {
    const std::wstring* seen[2] = {};
    std::thread a([&] { seen[0] = &DefaultUserAgent.Get(); });
    std::thread b([&] { seen[1] = &DefaultUserAgent.Get(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->rfind(L"KVCoreTests (", 0), 0u);
}

}  // namespace
