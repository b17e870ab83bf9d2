// The service's upload and log actions: the outbox upload with its wait after failures, the
// drain of the queued process messages, packed folders sent on the server's request, and the
// removal of old diagnosis and inventory files.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <boost/format.hpp>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Communication/ICommunicationSystem.h"
#include "Base/Common/LogMessage.h"
#include "CORE/Actions/Service/ServiceActions.h"
#include "CORE/CommunicationSystem/Facade/CommunicationSystem.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "Platform/AgentCommon/AgentEncryptFile.h"
#include "Platform/AgentCommon/DiagnosisTypeSerializer.h"
#include "Platform/AgentCommon/FolderCompressor.h"
#include "Platform/AgentCommon/Outbox.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/AgentCommon/RemoveFilesManager.h"
#include "Platform/AgentCommon/WxTextConversions.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Orvena::CORE {
namespace ServiceUploads {

bool UploadRetryDelay::Waiting() const { return Platform::GetClock().SteadyNow() < _deadline; }

UploadRetryDelay::Milliseconds UploadRetryDelay::Remaining() const {
    const auto now = Platform::GetClock().SteadyNow();
    return now < _deadline ? std::chrono::duration_cast<Milliseconds>(_deadline - now) : Milliseconds(0);
}

void UploadRetryDelay::Failure() {
    _current = std::min(_current + kStep, kMaximum);
    _deadline = Platform::GetClock().SteadyNow() + _current;
}

void UploadRetryDelay::Reset() {
    _current = Milliseconds(0);
    _deadline = kIdle;
}

}  // namespace ServiceUploads

namespace {

namespace fs = std::filesystem;
using namespace ServiceUploads;
using Common::TaskResponseInfo;

// The text of a parameter the server sends as wide text (a narrow one is taken too); empty
// when it holds another type.
std::string TextParameter(const Common::ActionParameters& parameters, const std::string& name) {
    for (const auto& [key, value] : parameters) {
        if (key != name) continue;
        if (const auto* wide = boost::get<wxString>(&value)) return Common::ToUtf8(*wide);
        if (const auto* narrow = boost::get<std::string>(&value)) return *narrow;
    }
    return {};
}

// The request id becomes a file name in the data folder and the outbox: only a plain token.
bool IsPlainToken(const std::string& text) {
    return !text.empty() && text.size() <= kMaxRequestIdLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

void RemoveQuietly(std::initializer_list<fs::path> paths) {
    for (const fs::path& path : paths) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

fs::path DataFolder() { return Common::Paths(Common::Paths::Data, true).AppData(); }

// The folder of a 32032 request; empty for a type without one.
fs::path AgentFolder(Common::DiagnosisType type) {
    switch (type) {
        case Common::DiagnosisType::Logs: return Common::Paths(Common::Paths::Logs, true).AppData();
        case Common::DiagnosisType::Diagnosis: return DataFolder() / kDiagnosisFolder;
        case Common::DiagnosisType::Data: return Common::Paths(Common::Paths::Database, true).AppData();
        default: return {};
    }
}

// The folder of a 32033 request; empty for a type without one.
fs::path OgxFolder(Common::DiagnosisType type) {
    const fs::path workstation = Platform::MapPath(std::string_view(kOgxWorkstationFolder));
    switch (type) {
        case Common::DiagnosisType::Logs: return workstation / kOgxLogsFolder;
        case Common::DiagnosisType::Data: return workstation / kOgxDataFolder;
        default: return {};
    }
}

// 32032 and 32033: the request checked, then its folder sent.
void SendRequestedFolder(ServiceActions& actions, Common::ActionParameters& parameters,
                         fs::path (*folderOf)(Common::DiagnosisType)) {
    const auto refuse = [&](const std::string& status) {
        actions.SendTaskStatusMessage(parameters, TaskResponseInfo::Failed, &status);
    };
    if (!parameters.Exist("RequestId")) {
        refuse("RequestId parameter is required");
        LOG_ERR("The requestId parameter is necessary for execute this action");
        return;
    }
    const std::string name = TextParameter(parameters, "RequestId");
    if (!IsPlainToken(name)) {
        LOG_ERR(boost::format("The requestId parameter has an invalid value: %1%") % name);
        refuse("Invalid requestId parameter value");
        return;
    }
    if (!parameters.Exist("Action")) {
        refuse("Action parameter is required");
        LOG_ERR("The action parameter is necessary for execute this action");
        return;
    }
    const std::string action = TextParameter(parameters, "Action");
    const fs::path folder = folderOf(Common::DiagnosisTypeSerializer::StringToDiagnosisType(action));
    if (folder.empty()) {
        LOG_ERR(boost::format("The action parameter has an invalid value: %1%") % action);
        refuse("Invalid action parameter value");
        return;
    }
    if (!actions.CompressAndSendFolder(parameters, folder.string(), name)) LOG_ERR("Failed to compress and send folder");
}

}  // namespace

void ServiceActions::RegisterUploadActions() {
    Register(kSendFiles, &ServiceActions::SendFiles);
    Register(kDeleteOldInventories, &ServiceActions::OnDeleteOldInventories);
    Register(kSendMessagesInQueue, &ServiceActions::OnSendMessagesInQueue);
    Register(kSendFilesRequested, &ServiceActions::SendFiles);
    Register(kSendAgentLogs, &ServiceActions::OnSendAgentLogs);
    Register(kSendOgxLogs, &ServiceActions::OnSendOgxLogs);
}

Common::ActionResponse ServiceActions::SendFiles(Common::ActionParameters& parameters) {
    std::unique_lock uploading(_uploadMutex, std::try_to_lock);
    if (!uploading.owns_lock()) {
        LOG_WRN(" already running");
        return Common::ActionResponse();
    }
    if (_uploadRetryDelay.Waiting()) {
        const std::int64_t remainingSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(_uploadRetryDelay.Remaining()).count();
        LOG_WRN(boost::format("Waiting before retrying inventory upload file. Remaining %1% minutes") %
                (static_cast<float>(remainingSeconds) / 60));
        // The periodic run after this one would come too late: one more run right after the wait.
        if (std::chrono::seconds(remainingSeconds) < UploadRetryDelay::kStep) {
            LOG_INF("Resheduling inventory upload file");
            RunOneShotAction(kSendFiles, remainingSeconds + kRescheduleMarginSeconds, &parameters);
        }
        return Common::ActionResponse();
    }

    std::vector<std::string> extensions;
    const auto modules = _moduleValidator ? _moduleValidator->GetValidModules() : std::vector<std::weak_ptr<Common::IModule>>();
    for (const auto& weakModule : modules) {
        if (const auto module = weakModule.lock()) {
            const auto own = module->GetOutputExtensionFiles();
            extensions.insert(extensions.end(), own.begin(), own.end());
        }
    }
    extensions.push_back(kEncryptedExtension);
    const auto communicationSystem = std::shared_ptr<Common::ICommunicationSystem>(GetCommunicationSystem());
    communicationSystem->SetFileExtensionListToUpload(extensions);
    if (communicationSystem->SendFilesInOutFolder()) {
        _uploadRetryDelay.Reset();
    } else {
        _uploadRetryDelay.Failure();
    }
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnSendMessagesInQueue(Common::ActionParameters&) {
    // No lock of its own: the client manager runs one drain at a time and folds a request made
    // during a drain into it. A lock here would drop a request that arrives as a drain ends, and
    // the message behind it would wait for the periodic run.
    if (!_communicationSystem || !_communicationSystem->SendProcessMessagesInQueue()) {
        LOG_ERR("unable to send messages in queue");
    }
    return Common::ActionResponse();
}

void ServiceActions::OnNewSendAsyncProcessMessage() {
    LOG_DBG(">> action added");
    // Called wherever a message is queued (a handler, a module library): a stopped action system
    // only means the periodic drain after the next start sends it.
    const auto actionSystem = GetActionSystem().lock();
    if (!actionSystem) {
        LOG_ERR("Unable to send the queued messages now: the action system is gone");
        return;
    }
    actionSystem->RunActionAsync(_actionGetter(kSendMessagesInQueue, Common::ActionParameters()));
}

Common::ActionResponse ServiceActions::OnDeleteOldInventories(Common::ActionParameters&) {
    LOG_INF("Removing old inventories");
    const fs::path data = DataFolder();
    Common::RemoveFilesManager::RemoveFilesFromDirectory((data / kDiagnosisFolder).string(), kDiagnosisMaxAgeMinutes);
    Common::RemoveFilesManager::RemoveFilesFromDirectory((data / kInventoriesFolder).string(), kInventoriesMaxAgeMinutes);
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnSendAgentLogs(Common::ActionParameters& parameters) {
    SendRequestedFolder(*this, parameters, &AgentFolder);
    return Common::ActionResponse();
}

Common::ActionResponse ServiceActions::OnSendOgxLogs(Common::ActionParameters& parameters) {
    SendRequestedFolder(*this, parameters, &OgxFolder);
    return Common::ActionResponse();
}

bool ServiceActions::PackFolder(const std::string& folder, const std::string& zipPath) {
    return Common::FolderCompressor::CompressFolder(folder, zipPath);
}

bool ServiceActions::CompressAndSendFolder(Common::ActionParameters& parameters, const std::string& folder,
                                           const std::string& name) {
    const fs::path data = DataFolder();
    const fs::path zip = data / (name + kZipExtension);
    const fs::path encrypted = data / (name + kEncryptedExtension);
    fs::path named;
    // A failed request leaves nothing behind in the data folder; the packed folder is only read.
    const auto fail = [&](const std::string& status) {
        RemoveQuietly({zip, encrypted, named});
        SendTaskStatusMessage(parameters, TaskResponseInfo::Failed, &status);
        return false;
    };
    try {
        SendTaskStatusMessage(parameters, TaskResponseInfo::InProgress, nullptr);
        if (!PackFolder(folder, zip.string())) {
            LOG_ERR("Failed folder compressor");
            return fail("Failed to compress folder");
        }
        std::error_code ec;
        const std::uintmax_t zipSize = fs::file_size(zip, ec);
        if (ec) {
            LOG_ERR(boost::format("Unable to get compressed file size: %1%") % ec.message());
            return fail("Unable to get compressed file size");
        }
        if (zipSize > kMaxCompressedBytes) {
            const std::string text = (boost::format("Compressed file size (%1% bytes) exceeds the 150 MB limit") % zipSize).str();
            LOG_ERR(text);
            return fail(text);
        }
        if (!Common::AgentEncryptFile(zip.string(), encrypted.string())) return fail("Failed to encrypt file");
        LOG_INF("File encrypted successfully.");
        const std::uintmax_t encryptedSize = fs::file_size(encrypted, ec);
        if (ec) {
            const std::string text = (boost::format("Unable to get zip file size: %1%") % ec.message()).str();
            LOG_ERR(text);
            return fail(text);
        }
        named = data / (name + "_" + std::to_string(encryptedSize) + kEncryptedExtension);
        fs::rename(encrypted, named, ec);
        if (ec) {
            const std::string text = (boost::format("Failed to rename zip file: %1%") % ec.message()).str();
            LOG_ERR(text);
            return fail(text);
        }
        // The server waits for the file once it has a status: a file that cannot reach the
        // outbox is a failed request.
        if (!Common::MoveToOutbox(named.string())) return fail("Failed to move file to outbox");
        fs::remove(zip, ec);
        if (ec) LOG_WRN(boost::format("Failed to remove temp zip file: %1%") % ec.message());
        std::shared_ptr<Common::ICommunicationSystem>(GetCommunicationSystem())->SendFilesInOutFolder();
        SendTaskStatusMessage(parameters, TaskResponseInfo::Completed, nullptr);
        return true;
    } catch (const std::exception& error) {
        LOG_ERR(boost::format("Failed folder compressor. Error: %1%") % error.what());
        return fail((boost::format("Exception: %1%") % error.what()).str());
    }
}

}  // namespace Orvena::CORE
