/*
 * Brings the agent up to a newer version: it asks the service for the installer's version,
 * compares it with the local one, downloads the installer, checks its signature and signer and
 * starts it silently. UpdateAgentByOZE and UpdateAgentByOVL are two routes through the same steps;
 * they differ in how the installer is asked for and fetched, and both end in RunUpdate. The steps
 * pass their results on through _remoteVersion, _installerPath and _status, so
 * ValidateUpdateNeeded has to come before a download and a download before RunUpdate. _status is
 * also what the caller gets back.
 */
#include "CORE/Business/UpdateManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/Windows/Crypto/WinCrypt.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"
#include "Platform/Windows/WinTrust/WinTrust.h"

namespace Orvena::CORE {

namespace {
// A download the agent's stop ended is no failure: the download tells its end in its own line
// ("Download of URL ended: the agent stops"), and the update says nothing more of it.
void LogDownloadFailed(const char* line) {
    if (Common::TimedMutexInfo::GetHttpMutex()->StopToken().stop_requested()) {
        LOG_DBG(boost::format("%1%: the agent stops") % line);
    } else {
        LOG_ERR(line);
    }
}


namespace fs = std::filesystem;

// The subject names under which the maker signs its programs; the same names the deployment
// programs accept.
constexpr std::array<std::wstring_view, 3> kMakerPublisherNames = {
    L"Orvena Deployment Publisher",
    L"Orvena Software Publisher",
    L"Orvena Update Publisher",
};

// Rows 2 to 10 of the installer command line; filled with the server address, the profile
// identifier and the log file's path, in this order.
constexpr const char* kInstallerArguments =
    " /s /V\"/qn /norestart AGENT_USE_CONFIGURATION_FILE=NO AGENT_SERVER_ADDRESS=%s AGENT_PROFILE_ID=%d /lv "
    "\\\"%s\\\"\"";
// Stops the build when the text's length changes, so a lost quote or backslash among the escapes
// is noticed; a wanted change has to bring the number along.
static_assert(std::string_view(kInstallerArguments).size() == 109);

constexpr std::string_view kCommunicationNodeSuffix = "/CommunicationNode";

fs::path InstallerFolder() {
    return fs::path(Common::Paths(Common::Paths::Data, true).AppData()) / UpdateManager::kInstallerFolderName;
}

fs::path InstallerLogFile() {
    return fs::path(Common::Paths(Common::Paths::Logs, true).AppData()) / UpdateManager::kInstallerLogName;
}

std::string VersionText(const UpdateManager::Version& version) {
    return (boost::format("%u.%u.%u.%u") % version[0] % version[1] % version[2] % version[3]).str();
}

// One piece of a version text: an empty piece and one with any character but 0 to 9 are 0;
// beyond 32 bits is the same out-of-range error the standard conversion raises (which would
// not raise it where unsigned long is wider than 32 bits).
std::uint32_t VersionPiece(std::string_view piece) {
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t value = 0;
    for (char digit : piece) {
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        // Checked after every digit, so value is at most 4294967295 before the next step and ten
        // times that plus 9 fits 64 bits. 4294967295 is taken, 4294967296 throws, and leading
        // zeros change nothing: 007 is 7.
        if (value > std::numeric_limits<std::uint32_t>::max()) throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<std::uint32_t>(value);
}

// The installer's folder is written by the agent's own account alone: a folder another account
// may write lets it replace the installer between the check and the start.
bool MakePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        LOG_ERR(boost::format("Could not create the installer folder %1%. Error: %2%") % folder.string() % error.message());
        return false;
    }
    // create_directories leaves the mode of a folder that was there already, and a new one gets
    // what the umask allows, so the mode is set in both cases.
    if (::chmod(folder.c_str(), 0700) != 0) {
        LOG_ERR(boost::format("Could not restrict the installer folder %1%. Error: %2%") % folder.string() %
                std::generic_category().message(errno));
        return false;
    }
    return true;
}

// Looks at the folder as it is now, whatever MakePrivateFolder reported. lstat does not follow
// links, so a symbolic link in the folder's place is refused. The owner must be the agent's
// effective account, and neither group nor others may write: mode 0755 passes, 0775 does not.
bool IsPrivateFolder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The server address as a URL that cannot change the command line around it: http or https,
// a host name or address, an optional port and a path of plain URL characters. Quotes, blanks,
// controls and the characters a command interpreter acts on are refused.
bool IsPlainUrl(std::string_view address) {
    // The position moves over the address part by part: scheme, host, port, path. A part that does
    // not fit ends the check with false; reaching the end after the host or port is enough. The
    // scheme must be in lower case.
    std::size_t at = 0;
    if (address.starts_with("https://")) {
        at = 8;
    } else if (address.starts_with("http://")) {
        at = 7;
    } else {
        return false;
    }
    const auto isAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    const std::size_t hostStart = at;
    // A host in brackets is an IPv6 address. Just its characters are checked, not its form; empty
    // or unclosed brackets are refused.
    if (at < address.size() && address[at] == '[') {
        const std::size_t close = address.find(']', at);
        if (close == std::string_view::npos || close == at + 1) return false;
        for (std::size_t i = at + 1; i < close; ++i) {
            const char c = address[i];
            if (!(isAlnum(c) || c == ':' || c == '.')) return false;
        }
        at = close + 1;
    } else {
        while (at < address.size() && (isAlnum(address[at]) || address[at] == '-' || address[at] == '.')) ++at;
        if (at == hostStart) return false;
    }
    if (at < address.size() && address[at] == ':') {
        const std::size_t portStart = ++at;
        while (at < address.size() && address[at] >= '0' && address[at] <= '9') ++at;
        // The order of the tests matters: an empty port and one of more than five digits are
        // refused before std::stoul runs, so it gets one to five digits and cannot throw. 65535
        // passes, 65536 does not, and 000080 fails by its length.
        if (at == portStart || at - portStart > 5 || std::stoul(std::string(address.substr(portStart, at - portStart))) > 65535)
            return false;
    }
    if (at == address.size()) return true;
    if (address[at] != '/') return false;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (!(isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%' || c == ':' ||
              c == '@' || c == '+' || c == '=' || c == ','))
            return false;
    }
    return true;
}

// The general reason stands unless a known code replaces it, and the code is added, so an unlisted
// one can still be looked up. The codes are negative as LONG; the unsigned cast gives their usual
// eight hex digits.
std::string TrustFailure(Platform::LONG result) {
    const auto code = static_cast<Platform::DWORD>(result);
    const char* reason = "its signature cannot be checked";
    if (result == Platform::TRUST_E_NOSIGNATURE) reason = "it is not signed";
    else if (result == Platform::TRUST_E_BAD_DIGEST) reason = "it does not match its signature";
    else if (code == Platform::CERT_E_UNTRUSTEDROOT || code == Platform::CERT_E_CHAINING)
        reason = "its signer does not lead to a trusted root";
    else if (code == Platform::CERT_E_EXPIRED) reason = "its signing certificate is not valid at this time";
    else if (code == Platform::CERT_E_WRONG_USAGE) reason = "its signing certificate is not for code signing";
    return (boost::format("%s (0x%08X)") % reason % code).str();
}

// The simple display name of the signer of the file's embedded signature; empty when there is
// none.
std::wstring SignerName(const std::wstring& path) {
    Platform::DWORD encoding = 0;
    Platform::HCERTSTORE store = nullptr;
    Platform::HCRYPTMSG message = nullptr;
    // One call opens both the signed message, which tells who signed, and a store with the
    // certificates that came in it. On failure there is nothing to close.
    if (!Platform::CryptQueryObject(Platform::CERT_QUERY_OBJECT_FILE, path.c_str(),
                                    Platform::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                    Platform::CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, &store,
                                    &message, nullptr)) {
        return {};
    }
    std::wstring name;
    Platform::DWORD size = 0;
    // Asked twice: without a buffer the call gives the size needed, then the buffer is filled. The
    // size is rounded up to whole 64-bit units, so 100 bytes give (100 + 7) / 8 = 13 units, which
    // is 104 bytes.
    if (Platform::CryptMsgGetParam(message, Platform::CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
        // Aligned storage: the signer information is laid out in the buffer with its blobs.
        std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        if (Platform::CryptMsgGetParam(message, Platform::CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
            const auto* signer = reinterpret_cast<const Platform::CMSG_SIGNER_INFO*>(buffer.data());
            // CERT_FIND_SUBJECT_CERT matches by issuer and serial number, so these two fields are
            // enough. Their blobs still point into buffer, which has to live until the search is
            // done.
            Platform::CERT_INFO wanted{};
            wanted.Issuer = signer->Issuer;
            wanted.SerialNumber = signer->SerialNumber;
            if (Platform::PCCERT_CONTEXT certificate = Platform::CertFindCertificateInStore(
                    store, encoding, 0, Platform::CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
                const Platform::DWORD length = Platform::CertGetNameStringW(
                    certificate, Platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
                std::wstring text(length, L'\0');
                Platform::CertGetNameStringW(certificate, Platform::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text.data(),
                                             length);
                // The length from CertGetNameStringW counts the closing null, so text ends in one.
                // Taking it through c_str drops that null; with it the comparison with the
                // publisher names would fail.
                name = text.c_str();
                Platform::CertFreeCertificateContext(certificate);
            }
        }
    }
    Platform::CryptMsgClose(message);
    Platform::CertCloseStore(store, 0);
    return name;
}

// Why the installer must not start; empty when it may: its signature is trusted for code
// signing and its signer is one of the maker's publishers.
std::string RefusalOfInstaller(const std::wstring& path) {
    Platform::WINTRUST_FILE_INFO file{sizeof(Platform::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    Platform::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = Platform::WTD_UI_NONE;
    data.fdwRevocationChecks = Platform::WTD_REVOKE_NONE;
    data.dwUnionChoice = Platform::WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = Platform::WTD_STATEACTION_VERIFY;
    const Platform::LONG result =
        Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    // The verify call leaves state behind in data, and a second call with the close action frees
    // it. This is needed after a failed check too, so result is kept and looked at afterwards.
    data.dwStateAction = Platform::WTD_STATEACTION_CLOSE;
    Platform::WinVerifyTrustEx(Platform::INVALID_HANDLE_VALUE, &Platform::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    if (result != 0) return TrustFailure(result);

    // The name is read after the signature has been found valid, because a name from an unchecked
    // signature proves nothing. It must equal a publisher's name exactly, case included; a signer
    // that could not be read is an empty name and matches none.
    const std::wstring signer = SignerName(path);
    for (const std::wstring_view publisher : kMakerPublisherNames) {
        if (!signer.empty() && signer == publisher) return {};
    }
    return "its signer \"" + Platform::ToUtf8(signer) + "\" is not one of the agent's publishers";
}

// The installer file opened so that nobody may write, replace or delete it while it is held.
class HeldFile {
public:
    // Sharing is given for reading alone, so while the handle is open others cannot open the file
    // to write or delete it, and the open itself fails when somebody has it open for writing
    // already. The error is read right after the open, before another call can change it.
    explicit HeldFile(const std::wstring& path)
        : _handle(Platform::CreateFileW(path.c_str(), Platform::GENERIC_EXECUTE, Platform::FILE_SHARE_READ, nullptr,
                                        Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL, nullptr)),
          _error(_handle == Platform::INVALID_HANDLE_VALUE ? Platform::GetLastError() : 0) {}
    ~HeldFile() { Release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool IsHeld() const { return _handle != Platform::INVALID_HANDLE_VALUE; }
    Platform::DWORD Error() const { return _error; }
    void Release() {
        if (IsHeld()) Platform::CloseHandle(_handle);
        _handle = Platform::INVALID_HANDLE_VALUE;
    }

private:
    // Must stay before _error: members are initialised in the order of declaration and _error is
    // worked out from this handle.
    Platform::HANDLE _handle;
    Platform::DWORD _error;
};

}  // namespace

UpdateManager::UpdateManager(std::weak_ptr<Common::ICommunicationSystem> communicationSystem, std::int32_t profileId,
                             const std::string& serverAddress)
    : _communicationSystem(std::move(communicationSystem)), _profileId(profileId), _serverAddress(serverAddress) {
    LOG_DET("created");
}

std::int32_t UpdateManager::UpdateAgentByOZE() {
    if (!ValidateUpdateNeeded(true)) {
        // Without a remote version the status stays 14: "up to date" would hide that the
        // service could not be asked.
        if (_installerInfo.httpStatus == 204) {
            _status = NoRemoteVersion;
        } else if (_remoteVersion) {
            LOG_DET("Agent remote version not greater than local version");
            _status = UpToDate;
        }
        return _status;
    }
    if (!DownloadAgentInstallerByOZE()) {
        if (_status == DownloadFailed) {
            LogDownloadFailed("Installer download failed");
        } else {
            LOG_ERR("Installer download failed");
        }
        return _status;
    }
    if (_status == Downloaded && !_installerPath.empty()) {
        LOG_INF("Starting installation of agent downloaded by OZE");
        RunUpdate();
    }
    return _status;
}

std::int32_t UpdateManager::UpdateAgentByOVL() {
    if (!ValidateUpdateNeeded(false)) {
        if (_remoteVersion) {
            LOG_DET("Agent remote version not greater than local version");
            _status = UpToDate;
        }
        return _status;
    }
    _status = UpdateUnderWay;
    const std::int32_t fileStatus = DownloadAgentInstaller();
    // Replaces what DownloadAgentInstaller left in _status by the server's own answer: 2, for
    // example, turns Downloaded back into UpdateUnderWay. A number outside 0 to 4 becomes
    // UnknownFileStatus.
    switch (fileStatus) {
        case 0: _status = Unknown; break;
        case 1: _status = BeingUpdated; break;
        case 2: _status = UpdateUnderWay; break;
        case 3: _status = NoRemoteVersion; break;
        case 4: _status = UpToDate; break;
        default: _status = UnknownFileStatus; break;
    }
    if (_status == UpdateUnderWay && !_installerPath.empty()) {
        RunUpdate();
    } else {
        LogDownloadFailed("Installer download failed");
    }
    return _status;
}

bool UpdateManager::ValidateUpdateNeeded(bool byOze) {
    _localVersion = kLocalVersion;
    const auto answer = RequestInstallerInfo(byOze);
    // The OZE answer must also carry HTTP status 200; the OVL answer is judged by its version text
    // alone. The OZE answer is kept whole, since UpdateAgentByOZE looks at its status afterwards.
    if (byOze) {
        if (answer) _installerInfo = *answer;
        if (answer && answer->httpStatus == 200 && !answer->version.empty()) {
            LOG_INF(boost::format("Agent remote version [%s]") % answer->version);
            SetRemoteVersion(*answer);
        }
    } else if (answer && !answer->version.empty()) {
        LOG_INF(boost::format("Agent remote version [%s]") % answer->version);
        SetRemoteVersion(*answer);
    }
    if (_remoteVersion) return _remoteVersion->version > _localVersion;
    LOG_ERR("Unable to download remoteVersion");
    _status = NoRemoteVersion;
    return false;
}

std::unique_ptr<Common::AgentInstallerInfo> UpdateManager::RequestInstallerInfo(bool byOze) {
    const Common::AgentInstallerRequestInfo request;
    const auto communicationSystem = _communicationSystem.lock();
    if (!communicationSystem) return nullptr;
    return communicationSystem->GetAgentInstallerInfo(request, byOze);
}

void UpdateManager::SetRemoteVersion(const Common::AgentInstallerInfo& information) {
    // Starts at zeros, so missing parts count as 0: "9.25.1" becomes 9, 25, 1, 0. Of "9.25.1.0.7"
    // the 7 is read and dropped, and "9..1" gives 9, 0, 1, 0. VersionPiece may throw;
    // _remoteVersion is replaced at the very end and so keeps its old value then.
    Version version{};
    std::size_t index = 0;
    const std::string_view text = information.version;
    if (!text.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = text.find('.', start);
            const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            // Every piece is read, so a piece beyond 32 bits fails wherever it stands; only the
            // first four are kept.
            const std::uint32_t value = VersionPiece(piece);
            if (index < version.size()) version[index] = value;
            ++index;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    _remoteVersion = std::make_unique<RemoteVersion>(RemoteVersion{information.installerId, version});
}

bool UpdateManager::DownloadAgentInstallerByOZE() {
    if (!_remoteVersion) {
        LOG_ERR("unable to get version on server");
        _status = NoRemoteVersion;
        return false;
    }
    const fs::path folder = InstallerFolder();
    LOG_DBG(boost::format("Installer path [%1%]") % folder.string());
    // Its result is not used: RunUpdate looks at the folder again and refuses the installer when
    // others may write there.
    MakePrivateFolder(folder);
    Common::DownloadFileRequestInfo request;
    request.kind = 7;
    request.destination = folder.string();
    std::unique_ptr<Common::DownloadFileResponseInfo> result;
    if (const auto communicationSystem = _communicationSystem.lock()) result = communicationSystem->DownloadFile(request);
    if (result) {
        _status = Downloaded;
        _installerPath = result->filePath;
        return true;
    }
    LogDownloadFailed("unable to download file");
    _status = DownloadFailed;
    return false;
}

std::int32_t UpdateManager::DownloadAgentInstaller() {
    if (!_remoteVersion) {
        LOG_ERR("unable to get version on server");
        _status = NoRemoteVersion;
        // UpdateAgentByOVL turns 3 into NoRemoteVersion, so the status set here holds.
        return 3;
    }
    LOG_INF(boost::format("id for agent installer = %d") % _remoteVersion->installerId);
    const std::int32_t fileStatus = RequestFileInfo(_remoteVersion->installerId);
    if (!_installerPath.empty()) {
        LOG_INF("Newer version downloaded successfully");
        _status = Downloaded;
    } else {
        LogDownloadFailed("unable to download file");
        _status = DownloadFailed;
    }
    return fileStatus;
}

std::int32_t UpdateManager::RequestFileInfo(std::int64_t installerId) {
    // Stays 0 when the query throws or the communication system is gone, which UpdateAgentByOVL
    // turns into Unknown.
    std::int32_t fileStatus = 0;
    try {
        Common::FileVersionInformationRequest request;
        request.fileKind = 5;
        request.fileId = installerId;
        if (const auto communicationSystem = _communicationSystem.lock()) {
            fileStatus = static_cast<std::int32_t>(communicationSystem->GetRemoteFileInformationStatus(request));
        }
        if (fileStatus == 2) {
            LOG_INF("Newer version found on server");
            _installerPath = ProcessNewerVersionOnServer(installerId);
        }
    } catch (const std::exception& e) {
        LOG_ERR("error in CommunicationSystem");
        LOG_DBG(boost::format("The file information query failed: %1%") % e.what());
        _status = Unknown;
    } catch (...) {
        LOG_ERR("error in CommunicationSystem");
        _status = Unknown;
    }
    return fileStatus;
}

std::string UpdateManager::ProcessNewerVersionOnServer(std::int64_t installerId) {
    LOG_INF(boost::format("about to download %s") % ("[" + VersionText(_remoteVersion->version) + "]"));
    const fs::path folder = InstallerFolder() / std::to_string(installerId);
    LOG_DBG(boost::format("Installer path [%s]") % folder.string());
    // The request carries 32 bits; a cut identifier would fetch another file.
    if (installerId < std::numeric_limits<std::int32_t>::min() || installerId > std::numeric_limits<std::int32_t>::max()) {
        LOG_ERR(boost::format("The installer id %1% does not fit a download request") % installerId);
        LOG_ERR("unable to download file");
        return {};
    }
    // The parent comes first: creating the inner folder would create the parent too, but would
    // restrict the inner one alone, and RunUpdate checks both.
    MakePrivateFolder(InstallerFolder());
    MakePrivateFolder(folder);
    Common::DownloadFileRequestInfo request;
    request.kind = 5;
    // Keeps the value thanks to the range check above; without it 4294967301 would be cut to 5.
    request.identifier = static_cast<std::int32_t>(installerId);
    request.destination = folder.string();
    std::unique_ptr<Common::DownloadFileResponseInfo> result;
    if (const auto communicationSystem = _communicationSystem.lock()) result = communicationSystem->DownloadFile(request);
    if (result) return result->filePath;
    LOG_ERR("unable to download file");
    return {};
}

// Stops at the first refusal, in this order: server address, file held open, folders, signature
// and signer, program mark. The file is held from before its check until the start has returned,
// so what was checked is what is started. A refusal ends in InstallFailed.
void UpdateManager::RunUpdate() {
    _status = InstallStarting;
    const std::string address = CommandLineServerAddress();
    if (!IsPlainUrl(address)) {
        LOG_ERR("The server address is not a plain http or https URL; the installer is not started");
        LOG_ERR("Agent update failed");
        _status = InstallFailed;
        return;
    }
    const std::string commandLine = setupCommandInstructions(_installerPath);
    LOG_DBG(boost::format("About to run %s") % commandLine);

    const std::wstring installer = Platform::FromUtf8(_installerPath);
    HeldFile held(installer);
    std::string refusal;
    if (!held.IsHeld()) {
        refusal = (boost::format("it cannot be opened (error %1%)") % held.Error()).str();
    } else if (!IsPrivateFolder(fs::path(_installerPath).parent_path()) || !IsPrivateFolder(InstallerFolder())) {
        refusal = "its folder may be written by other accounts";
    } else {
        refusal = RefusalOfInstaller(installer);
    }
    if (refusal.empty()) {
        // This platform starts only files marked as programs; the mark is set once the check
        // has passed.
        std::error_code error;
        fs::permissions(_installerPath, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) refusal = "it cannot be marked as a program: " + error.message();
    }
    if (!refusal.empty()) {
        LOG_ERR(boost::format("The agent installer %1% is not started: %2%") % _installerPath % refusal);
        // The handle does not share deletion, so it has to go before the file can be removed.
        held.Release();
        std::error_code error;
        if (fs::remove(_installerPath, error); error) {
            LOG_WRN(boost::format("Could not remove the agent installer %1%. Error: %2%") % _installerPath % error.message());
        }
        LOG_ERR("Agent update failed");
        _status = InstallFailed;
        return;
    }

    Common::Execute execute(Common::WxStringFromStdString(commandLine).ToStdWstring());
    const int started = execute.Run(L"");
    held.Release();
    _status = StartReturned;
    if (started == 0) {
        LOG_INF("New agent installation started");
        _status = InstallStarted;
        return;
    }
    // No second attempt through a command interpreter: the command line holds text from the
    // server.
    LOG_ERR(boost::format("The agent installer could not be started (error %1%)") % started);
    LOG_ERR("Agent update failed");
    _status = InstallFailed;
}

// Cuts from the first /CommunicationNode to the end, so whatever follows that part goes too; an
// address without it stays as it is. RunUpdate checks this same result, so what was checked is
// what the installer gets.
std::string UpdateManager::CommandLineServerAddress() const {
    std::string address = _serverAddress;
    if (const auto at = address.find(kCommunicationNodeSuffix); at != std::string::npos) address.erase(at);
    return address;
}

std::string UpdateManager::setupCommandInstructions(const std::string& installerPath) {
    // Besides building the text, this removes the log of an earlier run. The program path is
    // quoted, as it may hold blanks.
    std::string command = "\"" + installerPath + "\"";
    const fs::path log = InstallerLogFile();
    LOG_DBG(boost::format("Installer update log path: %1%") % log.string());
    std::error_code error;
    const auto status = fs::status(log, error);
    // A missing log file is reported as an error by fs::status and is a normal case, so it is let
    // through; fs::exists then says no and nothing is removed.
    if (error && error != std::errc::no_such_file_or_directory) {
        LOG_WRN(boost::format("Could not validate installer log file <%1%>. Error: %2%") % log.string() % error.message());
    } else if (fs::exists(status)) {
        LOG_DBG(boost::format("Installer log file exists and will be removed: %1%") % log.string());
        if (!fs::remove(log, error) || error) {
            LOG_WRN(boost::format("Could not remove installer log file <%1%>. Error: %2%") % log.string() % error.message());
        } else {
            LOG_DBG("Previous installer log file removed");
        }
    }
    // The text after /V stands in quotes as one argument, so the quotes around the log path inside
    // it are written with a backslash and a path with blanks stays whole. Profile 42 gives
    // AGENT_PROFILE_ID=42.
    command += (boost::format(kInstallerArguments) % CommandLineServerAddress() % _profileId % log.string()).str();
    return command;
}

}  // namespace Orvena::CORE
