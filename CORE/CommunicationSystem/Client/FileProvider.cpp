/*
 * Fetches files and texts by kind and hands a result back only after a size check. The methods for
 * files build a request and pass it to DownloadChecked, which finds the size to expect, lets
 * DownloadFileSync fetch the file and then has CheckDownload compare. Configuration and gateway
 * texts take a parallel path through DownloadFileString, which keeps the content in memory. The
 * order matters on both paths: the expected size is settled first because it also limits the
 * download. The kind in the request decides where that size comes from, so a new kind has to be
 * placed in AsksServerSize and CheckDownload together.
 */
#include "CORE/CommunicationSystem/Client/FileProvider.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/CommunicationSystem/Client/GeneratorDownloadUrl.h"
#include "CORE/CommunicationSystem/Client/HTTP/CommunicationNodeRestClient.h"
#include "Platform/AgentCommon/HttpDownloader.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"
#include "Platform/AgentCommon/LogSanitizer.h"

namespace Orvena::CORE {

namespace {

constexpr const char* kFileMismatch =
    "Downloaded file missmatch: file size reported by server (%1% bytes) and file size downloaded (%2% bytes). File name is %3%";

// Used for the mismatch messages, where an unreadable or missing file shows as 0 bytes.
// CheckFileSize does its own reading, because there an error must fail the check and not pass as a
// size.
std::int64_t SizeOnDisk(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Sets the fields shared by the kinds of download; the expected size keeps the record's default,
// and DownloadPackageSync fills it in afterwards.
Common::DownloadFileRequestInfo Request(std::int32_t type, std::int32_t identifier, const std::string& target,
                                        std::int32_t number1) {
    Common::DownloadFileRequestInfo request;
    request.kind = type;
    request.identifier = identifier;
    request.destination = target;
    request.number1 = number1;
    return request;
}

}  // namespace

// The weak client manager becomes a shared pointer here, so it lives at least as long as this
// provider and the methods below use it without a check. The database stays weak and is not kept
// alive.
FileProvider::FileProvider(std::function<void(const std::string&)> downloadFinished,
                           std::weak_ptr<IClientManager> clientManager, std::weak_ptr<Common::IDataBase> dataBase)
    : _downloadFinished(std::move(downloadFinished)), _clientManager(clientManager), _dataBase(std::move(dataBase)) {}

std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadPackageSync(std::int32_t identifier,
                                                                                   const std::string& target,
                                                                                   std::int32_t number1,
                                                                                   std::optional<std::int64_t> expectedSize) {
    auto request = Request(Package, identifier, target, number1);
    // The caller's size serves twice: DownloadChecked passes it on as the limit of the download,
    // and CheckDownload compares the finished file with it. The node is not asked for a package's
    // size.
    if (expectedSize) request.expectedSize = *expectedSize;
    return DownloadChecked(request, nullptr);
}

std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadCatalogSync(std::int32_t identifier,
                                                                                   const std::string& target,
                                                                                   std::int32_t number1) {
    return DownloadChecked(Request(Catalog, identifier, target, number1), "Catalog Downloaded successful: %1%");
}

std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadAgentInstallerSync(std::int32_t identifier,
                                                                                          const std::string& target,
                                                                                          std::int32_t number1) {
    return DownloadChecked(Request(AgentInstaller, identifier, target, number1), nullptr);
}

// No size is known before this download, so it runs without an expected size. Afterwards the file
// is compared with the length in the downloader's own result.
std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadOgxAgentSync(std::int32_t identifier,
                                                                                    const std::string& target,
                                                                                    std::int32_t number1) {
    return DownloadChecked(Request(OgxAgent, identifier, target, number1), "OGX Agent Downloaded successful: %1%");
}

std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadAgentInstallerByOZESync(std::int32_t identifier,
                                                                                               const std::string& target,
                                                                                               std::int32_t number1) {
    return DownloadChecked(Request(OzeAgentInstaller, identifier, target, number1),
                           "Agent installer was Downloaded successfully: %1%");
}

// The caller gives no target: the destination is a folder, which DownloadFileSync creates with its
// parents when it is missing.
std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadPolicy(std::int32_t identifier) {
    const std::filesystem::path folder =
        std::filesystem::path(Common::Paths(Common::Paths::Data, true).AppData()) / "Downloads" / "Policy";
    return DownloadChecked(Request(Policy, identifier, folder.string(), 1), nullptr);
}

// The text comes back in memory, so the request carries no destination and no folder is created.
std::unique_ptr<std::string> FileProvider::DownloadConfigurationString(std::int32_t identifier) {
    return DownloadFileString(Configuration, identifier);
}

std::unique_ptr<std::string> FileProvider::DownloadGatewaysString(std::int32_t identifier) {
    return DownloadFileString(Gateways, identifier);
}

// Order of work: ask the node for the size if the kind needs it, download, check, then log or
// clean up. A null result stands for a failure at whichever step, and the log tells which one.
std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadChecked(const Common::DownloadFileRequestInfo& request,
                                                                               const char* successLog) {
    // The size is asked before the download, so that it bounds what is read: a server that sends
    // more than it announced would otherwise be read whole before the sizes are compared.
    std::optional<std::int64_t> serverSize;
    if (AsksServerSize(request.kind)) {
        serverSize = ServerSize(request);
        // Without a size the download is not started, so there is nothing on disk to clean up.
        if (!serverSize) return nullptr;
    }
    // Picks the limit by kind. A catalog the node gives as 5000 bytes is fetched with 5000, a
    // package uses its caller's size, and the two agent kinds that skip the question get 0, which
    // sets no limit.
    const std::int64_t expected = serverSize ? *serverSize : request.kind == Package ? request.expectedSize : 0;
    auto result = DownloadFileSync(request, expected);
    // With no result there is no file path, so both the check and the removal below are skipped.
    if (!result) return nullptr;
    if (CheckDownload(request, *result, serverSize)) {
        if (successLog) LOG_INF(boost::format(successLog) % result->filePath);
        return result;
    }
    if (request.kind == Package || request.kind == Policy || request.kind == AgentInstaller) {
        const std::filesystem::path file(result->filePath);
        std::error_code ec;
        // With an error code, exists() does not throw: a file that is simply absent needs no
        // removal and gives no warning, while one whose state cannot be read is warned about
        // below.
        if (std::filesystem::exists(file, ec)) {
            if (!Common::RemoveFilesManager::RemoveFile(file.parent_path().string(), file.filename().string()))
                LOG_WRN(boost::format("Could not be removed file %1%") % result->filePath);
        } else if (ec) {
            LOG_WRN(boost::format("Could not verify if exists file %1%") % result->filePath);
        }
    }
    return nullptr;
}

// The request's destination is treated as a folder, not as the file's own path. The file's path is
// known only from the result, which is why later steps read result->filePath.
std::unique_ptr<Common::DownloadFileResponseInfo> FileProvider::DownloadFileSync(const Common::DownloadFileRequestInfo& request,
                                                                               std::int64_t expected) {
    const std::filesystem::path target(request.destination);
    GeneratorDownloadUrl generator(_clientManager);
    const auto server = generator.GetDownloadUrl(request);
    Common::IO::HttpContentDownloader downloader(request);
    // Zero means that no size was announced, and passing it on would ask for an empty file.
    if (expected > 0) downloader.ExpectSize(static_cast<std::uint64_t>(expected));
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!std::filesystem::exists(status)) {
        // Creates the missing parents too. A failure ends the download here, before anything is
        // fetched.
        std::error_code createError;
        std::filesystem::create_directories(target, createError);
        if (createError) {
            LOG_ERR(boost::format("Can't create the required directories in download %1%, error message: %2%") %
                    target.string() % createError.message());
            return nullptr;
        }
    } else if (ec) {
        LOG_ERR(boost::format("Error checking if download file exists: %1%") % ec.message());
    }
    LOG_INF(boost::format("Downloading file %1% through HTTP client") % Common::ToString(request));
    return downloader.GenerateDownload(server);
}

// Same order as DownloadChecked, but without folder or clean-up: the content stays in the result
// and is copied into the returned string once its length is right.
std::unique_ptr<std::string> FileProvider::DownloadFileString(std::int32_t type, std::int32_t identifier) {
    const auto request = Request(type, identifier, "", 1);
    const auto serverSize = ServerSize(request);
    // Each failure below was told in its own line (the file information's, the download's, the
    // size check's): this is no second one.
    if (!serverSize) {
        LOG_DBG("Invalid download");
        return nullptr;
    }
    Common::IO::HttpContentDownloader downloader(request);
    // ServerSize hands back positive sizes only, so a text that gets this far is fetched with a
    // limit.
    if (*serverSize > 0) downloader.ExpectSize(static_cast<std::uint64_t>(*serverSize));
    GeneratorDownloadUrl generator(_clientManager);
    const auto result = downloader.GenerateDownload(generator.GetDownloadUrl(request));
    // Passing the size already asked for spares a second question to the node and holds the text
    // to the same figure that limited its download.
    if (result && CheckDownload(request, *result, serverSize)) {
        LOG_DBG("Valid download");
        return std::make_unique<std::string>(result->content);
    }
    LOG_DBG("Invalid download");
    return nullptr;
}

// Written as exclusions, so a kind not named here is checked with the node: of the declared ones,
// 1 to 5 are asked about and 0, 6 and 7 are not.
bool FileProvider::AsksServerSize(std::int32_t type) { return type != Package && type != OgxAgent && type != OzeAgentInstaller; }

// Puts the request's kind and identifier to the node and returns a size above zero or nothing, so
// callers need not handle zero or negative sizes.
std::optional<std::int64_t> FileProvider::ServerSize(const Common::DownloadFileRequestInfo& request) {
    Common::FileVersionInformationRequest question;
    question.fileKind = request.kind;
    question.fileId = request.identifier;
    // Without an answer the exchange told why, in its line.
    const auto answer = TryGetRemoteFileInformation(question);
    if (!answer) return std::nullopt;
    // The size asked for bounds the download: without one (none given, 0, or an answer other
    // than 200, whose disposition describes no file and is not read) nothing but the content
    // limit or the largest file's deadline would, and the result could not be checked. No
    // download follows.
    if (answer->notFound || !answer->reachable || answer->size <= 0) {
        // Not found is tested first and wins over unreachable. When neither is set the status
        // stays 0, and the line says that the answer gives no size.
        const unsigned status = answer->notFound ? 404 : !answer->reachable ? 503 : 0;
        const auto node = _clientManager->GetConserverUrl();
        LOG_ERR(boost::format("The node's information for file %1% of kind %2% %3%: it is not downloaded (node %4%)") %
                request.identifier % request.kind %
                (status != 0 ? "answered " + HttpStatusText(status) : std::string("gives no size")) %
                (node ? node->address : std::string("none")));
        return std::nullopt;
    }
    return answer->size;
}

bool FileProvider::CheckDownload(const Common::DownloadFileRequestInfo& request, const Common::DownloadFileResponseInfo& result,
                                 std::optional<std::int64_t> serverSize) {
    // The downloader reports the length the server announced; a shorter file on disk fails.
    if (request.kind == OgxAgent || request.kind == OzeAgentInstaller) return CheckFileSize(result.filePath, result.size);
    // The mismatch is logged with the size found on disk, so 5000 expected and 4200 written shows
    // both figures.
    if (request.kind == Package) {
        if (CheckFileSize(result.filePath, request.expectedSize)) return true;
        LOG_ERR(boost::format(kFileMismatch) % request.expectedSize % SizeOnDisk(result.filePath) % result.filePath);
        return false;
    }
    // DownloadChecked and DownloadFileString pass the size for the kinds that reach this point;
    // the question is for a caller that gave none.
    if (!serverSize) serverSize = ServerSize(request);
    if (!serverSize) return false;
    if (request.kind == Configuration || request.kind == Gateways) {
        // Texts are compared by their length in bytes in memory, since they have no file to
        // measure.
        if (static_cast<std::int64_t>(result.content.size()) == *serverSize) return true;
        // A text kept in memory has no path: the line names it as the node does.
        LOG_ERR(boost::format("Configuration file missmatch: file size reported by server (%1% bytes) and file size "
                              "downloaded (%2% bytes). File name is %3% ") %
                *serverSize % result.content.size() % (result.filePath.empty() ? Common::ToString(request) : result.filePath));
        return false;
    }
    if (CheckFileSize(result.filePath, *serverSize)) return true;
    LOG_ERR(boost::format(kFileMismatch) % *serverSize % SizeOnDisk(result.filePath) % result.filePath);
    return false;
}

// Passes on an exact match: with 1000 expected, both 999 and 1001 fail. An expected size of 0
// means that none is known, and it is tested first, so neither the path nor the disk is looked at.
bool FileProvider::CheckFileSize(const std::string& path, std::int64_t expected) {
    if (expected == 0) {
        LOG_WRN(boost::format("Expected file size is 0 for file %1%, skipping size validation") % path);
        return true;
    }
    if (path.empty()) {
        LOG_ERR("The name of file is empty");
        return false;
    }
    std::error_code ec;
    // An error while looking counts as a missing file: the size cannot be confirmed, so the check
    // fails.
    if (!std::filesystem::exists(path, ec) || ec) {
        LOG_ERR(boost::format("Could not verify file existence %1%") % path);
        return false;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        LOG_ERR(boost::format("Could not get file size %1% error : %2% ") % path % ec.message());
        return false;
    }
    return static_cast<std::int64_t>(size) == expected;
}

// Turns an exception from the client manager into a null answer, which ServerSize treats as no
// size, so the download is refused and the exception goes no further.
std::unique_ptr<Common::FileInformationResponseInfo> FileProvider::TryGetRemoteFileInformation(
    const Common::FileVersionInformationRequest& request) {
    try {
        return _clientManager->GetRemoteFileInformation(request);
    } catch (const std::exception& error) {
        // The exception's text may quote what a node sent, so it goes through the sanitizer before
        // it reaches the log.
        LOG_ERR(boost::format("File information for file %1% of kind %2% failed: %3%") % request.fileId % request.fileKind %
                Common::LogSanitizer::Excerpt(error.what()));
        return nullptr;
    } catch (...) {
        LOG_ERR(boost::format("File information for file %1% of kind %2% failed") % request.fileId % request.fileKind);
        return nullptr;
    }
}

}  // namespace Orvena::CORE
