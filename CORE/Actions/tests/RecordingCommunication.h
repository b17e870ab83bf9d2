#pragma once
// A communication system that only knows user sessions: it records every inter-process message
// sent to one, and refuses everything else.
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Base/Common/Communication/ICommunicationSystem.h"

namespace Orvena::CORE::Testing {

class RecordingCommunication : public Common::ICommunicationSystem {
public:
    explicit RecordingCommunication(std::vector<std::uint64_t> sessions) : _sessions(std::move(sessions)) {}

    // Reports success for any id, even one missing from _sessions, so a test has to check the
    // recorded ids itself.
    bool IPCSendMessage(Common::IPCMessage& message, std::uint64_t sessionId) override {
        std::lock_guard guard(_mutex);
        _sent.emplace_back(sessionId, message);
        return true;
    }
    std::map<std::uint64_t, Common::UserProcessInfo> GetUsersList() override {
        std::map<std::uint64_t, Common::UserProcessInfo> users;
        // The map orders sessions by id and merges duplicates: {2, 1, 2} gives "user1", then
        // "user2".
        for (const auto session : _sessions) users[session].userName = "user" + std::to_string(session);
        return users;
    }
    // Returns a copy, because a reference would be read after the lock is gone.
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> Sent() {
        std::lock_guard guard(_mutex);
        return _sent;
    }

    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileInformationResponseInfo&,
                                                          const Common::FileVersionInformationRequest&) override {
        throw Unused();
    }
    Common::FileStatusCode GetRemoteFileInformationStatus(const Common::FileVersionInformationRequest&) override {
        throw Unused();
    }
    std::unique_ptr<Common::FileInformationResponseInfo> GetRemoteFileInformation(
        const Common::FileInformationRequestInfo&) override {
        throw Unused();
    }
    std::unique_ptr<Common::AgentInstallerInfo> GetAgentInstallerInfo(const Common::AgentInstallerRequestInfo&,
                                                                      bool) override {
        throw Unused();
    }
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadFile(const Common::DownloadFileRequestInfo&) override {
        throw Unused();
    }
    bool SendFilesInOutFolder() override { throw Unused(); }
    void SetFileExtensionListToUpload(std::vector<std::string>) override { throw Unused(); }
    std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t) override { throw Unused(); }
    std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t) override { throw Unused(); }
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPolicy(std::int32_t) override { throw Unused(); }
    void SendAsyncProcessMessage(const Common::ProcessMessageRequest&) override { throw Unused(); }
    bool SendProcessMessage(const Common::ProcessMessageRequest&, Common::ProcessMessageResponse&) override {
        throw Unused();
    }
    bool IsMessagingConnected() override { throw Unused(); }

private:
    // Returned, not thrown here, so that each override ends in its own throw and needs no return
    // value.
    static std::logic_error Unused() { return std::logic_error("not a user-session operation"); }

    // Never changed after construction, so it is read without the lock.
    std::vector<std::uint64_t> _sessions;
    std::mutex _mutex;
    std::vector<std::pair<std::uint64_t, Common::IPCMessage>> _sent;
};

}  // namespace Orvena::CORE::Testing
