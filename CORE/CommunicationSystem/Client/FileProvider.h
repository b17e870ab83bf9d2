#pragma once
// Downloads what the server offers the agent (packages, catalogs, policies, installers, the
// remote-control agent, configuration and gateway texts) and checks each result's size against
// what the caller or the server says.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Base/Common/Communication/CommunicationRecords.h"
#include "Base/Common/DataBase/IDataBase.h"
#include "CORE/CommunicationSystem/Client/IClientManager.h"

namespace Orvena::CORE {

class FileProvider {
public:
    // Throws std::bad_weak_ptr when the client manager is gone already.
    FileProvider(std::function<void(const std::string&)> downloadFinished, std::weak_ptr<IClientManager> clientManager,
                 std::weak_ptr<Common::IDataBase> dataBase);

    // Each empty on failure; a file that fails its size check is deleted for packages, policies
    // and agent installers and left on disk for the others.
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPackageSync(std::int32_t identifier, const std::string& target,
                                                                         std::int32_t number1,
                                                                         std::optional<std::int64_t> expectedSize = {});
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadCatalogSync(std::int32_t identifier, const std::string& target,
                                                                         std::int32_t number1);
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadAgentInstallerSync(std::int32_t identifier,
                                                                                const std::string& target, std::int32_t number1);
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadOgxAgentSync(std::int32_t identifier, const std::string& target,
                                                                          std::int32_t number1);
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadAgentInstallerByOZESync(std::int32_t identifier,
                                                                                     const std::string& target,
                                                                                     std::int32_t number1);
    // Into the data folder's "Downloads/Policy".
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadPolicy(std::int32_t identifier);
    std::unique_ptr<std::string> DownloadConfigurationString(std::int32_t identifier);
    std::unique_ptr<std::string> DownloadGatewaysString(std::int32_t identifier);

    enum Type : std::int32_t {
        Package = 0,
        Catalog = 1,
        Configuration = 2,
        Policy = 3,
        Gateways = 4,
        AgentInstaller = 5,
        OgxAgent = 6,
        OzeAgentInstaller = 7
    };

protected:
    // `expected`: the size announced for the file before it is fetched, which bounds what is read
    // of it (0: none).
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadFileSync(const Common::DownloadFileRequestInfo& request,
                                                                       std::int64_t expected = 0);
    std::unique_ptr<std::string> DownloadFileString(std::int32_t type, std::int32_t identifier);
    // The size the result must have: the caller's (packages), the downloader's (agents fetched
    // from elsewhere), or the node's file information, asked before the download (`serverSize`);
    // the node's is asked here only when no `serverSize` is given.
    bool CheckDownload(const Common::DownloadFileRequestInfo& request, const Common::DownloadFileResponseInfo& result,
                       std::optional<std::int64_t> serverSize = std::nullopt);
    // Whether a download of this type is checked against the node's file information.
    static bool AsksServerSize(std::int32_t type);
    // The node's size of the file; empty (with the log line) when the node cannot tell it.
    std::optional<std::int64_t> ServerSize(const Common::DownloadFileRequestInfo& request);
    static bool CheckFileSize(const std::string& path, std::int64_t expected);
    std::unique_ptr<Common::FileInformationResponseInfo> TryGetRemoteFileInformation(
        const Common::FileVersionInformationRequest& request);

private:
    // Downloads one file and checks it; `successLog` (with the path) when it holds.
    std::unique_ptr<Common::DownloadFileResponseInfo> DownloadChecked(const Common::DownloadFileRequestInfo& request,
                                                                     const char* successLog);

    std::function<void(const std::string&)> _downloadFinished;
    std::shared_ptr<IClientManager> _clientManager;
    std::weak_ptr<Common::IDataBase> _dataBase;
};

}  // namespace Orvena::CORE
