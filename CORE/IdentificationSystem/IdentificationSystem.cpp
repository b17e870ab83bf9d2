#include "CORE/IdentificationSystem/IdentificationSystem.h"

#include <functional>
#include <sstream>
#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "CORE/IdentificationSystem/Guid.h"
#include "CORE/IdentificationSystem/GuidText.h"
#include "CORE/IdentificationSystem/HardwareHasher.h"
#include "CORE/IdentificationSystem/Private/FirstInventoryHarvester.h"
#include "CORE/IdentificationSystem/Token.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/SmBios.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE {
namespace {

// The GUID is the bearer token of the local task service, read for every request however fast
// callers send them: it is kept in memory, and read from the registry again at most this often,
// for a change made outside the agent. The agent's own change (UpdateGuid) is seen at once.
constexpr auto kGuidRereadInterval = std::chrono::seconds(1);

template <typename Read>
bool Fresh(const std::shared_ptr<const Read>& read) {
    return read && Platform::GetClock().SteadyNow() - read->at < kGuidRereadInterval;
}

IdentificationSystem::ChangedCallback CheckedCallback(IdentificationSystem::ChangedCallback callback) {
    if (!callback) throw std::logic_error("Identification System Empty functor value changed callback");
    return callback;
}

// Writes `value` through `store` when it differs from the stored one (`same` says whether two
// values are one); once it is written, `forget` drops what the caller keeps of the old value, and
// only then is `change` raised: a listener that reads the value back gets the new one. A write
// that failed changed nothing and is not announced. A value that is the stored one in another
// form is no change: the stored form is kept. A secret value (the token) is masked in the log
// line, both the old and the new.
template <typename Store, typename Same>
bool UpdateStored(Store& store, const std::string& value, Same same, const char* message,
                  const std::function<void()>& forget, const std::function<void()>& raise, bool secret = false) {
    LOG_ENTER(Common::Logger::Debug);
    const std::string current = store.Get().value_or(std::string());
    bool result = true;
    if (!same(current, value)) {
        const char* mask = Common::LogSanitizer::kMask;
        // The new value comes from a node's answer: quoted as the log quotes outside text.
        LOG_DBG(boost::format(message) % (secret ? mask : Common::LogSanitizer::Excerpt(current)) %
                (secret ? mask : Common::LogSanitizer::Excerpt(value)));
        result = store.Set(value);
        if (forget) forget();
        if (result) raise();
    }
    LOG_EXIT(Common::Logger::Debug);
    return result;
}

}  // namespace

IdentificationSystem::IdentificationSystem(std::weak_ptr<Common::IDataBase> dataBase, ChangedCallback onChanged,
                                           std::int64_t profileId)
    : _onChanged(CheckedCallback(std::move(onChanged))),
      _systemInformation(std::move(dataBase)),
      _profileId(profileId) {
    InitializeIdentification();
}

IdentificationSystem::~IdentificationSystem() {
    if (!_refresherRunning) return;
    _refresherStopping = true;
    _guidReadWanted = true;
    _guidReadWanted.notify_one();
    _refresher.join();
}

void IdentificationSystem::InitializeIdentification() {
    _guid = std::make_unique<Guid>();
    _token = std::make_unique<Token>();
    _smbios = std::make_shared<Common::SmBios>();
    _hwHash = HardwareHash::HardwareHasher::ComputeHwHash(_smbios);
    InitializeHwInDb();
    LoadStoredData();
}

std::string IdentificationSystem::SmBiosDump() const {
    std::ostringstream dump;
    dump << *_smbios;
    return dump.str();
}

void IdentificationSystem::InitializeHwInDb() {
    // A dump without its hash is what an interrupted first start leaves: start over rather
    // than refuse every later start.
    if (_systemInformation.GetSmBiosDump() && _systemInformation.GetHwHash()) return;
    LOG_INF("About to save smbios dump into data base, this should be only one time");
    _systemInformation.SetSmBiosDumpAndHwHash(SmBiosDump(), _hwHash);
}

void IdentificationSystem::LoadStoredData() {
    const auto storedHash = _systemInformation.GetHwHash();
    const auto storedDump = _systemInformation.GetSmBiosDump();
    if (!storedHash || !storedDump) throw std::logic_error("Identification system Initial data was not found");
    if (*storedHash == _hwHash) return;
    LOG_INF("I am a clone, change Hardware");
    _systemInformation.SetSmBiosDumpAndHwHash(SmBiosDump(), _hwHash);
    RiseHasChangedCallback(ChangeType::SmBiosChanged);
    RiseHasChangedCallback(ChangeType::HardwareHashChanged);
}

void IdentificationSystem::RiseHasChangedCallback(ChangeType type) {
    if (_onChanged) {
        _onChanged(type);
    } else {
        LOG_ERR("unable to rise callback");
    }
}

std::string IdentificationSystem::GetHwHash() { return _hwHash; }

Common::FirstInventoryInfo IdentificationSystem::GetFirstInventory() {
    FirstInventoryHarvester harvester(_smbios, _profileId);
    return harvester.GetFirstInventory();
}

std::shared_ptr<Common::SmBios> IdentificationSystem::GetSmBios() { return _smbios; }

std::string IdentificationSystem::GetGuid() {
    auto read = _guidRead.load();
    if (Fresh(read)) return read->value;
    // One caller reads the registry; those that come meanwhile keep the value it replaces, when
    // there is one, rather than wait on the read.
    std::unique_lock lock(_guidMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (read) return read->value;
        lock.lock();
    }
    // Another caller may have read it between the look above and the lock.
    read = _guidRead.load();
    if (Fresh(read)) return read->value;
    // A key that cannot be read is kept as such for the interval too: it is logged once, not
    // once per request.
    read = std::make_shared<const GuidRead>(GuidRead{_guid->Get().value_or(std::string()), Platform::GetClock().SteadyNow()});
    _guidRead.store(read);
    return read->value;
}

std::optional<std::string> IdentificationSystem::GetGuidWithoutWaiting() {
    const auto read = _guidRead.load();
    if (!Fresh(read)) AskForGuidRead();
    if (!read) return std::nullopt;
    return read->value;
}

void IdentificationSystem::AskForGuidRead() {
    std::call_once(_refresherStart, [this] {
        _refresher = std::thread([this] { RefreshGuid(); });
        _refresherRunning = true;
    });
    // Callers that ask while a read is wanted add nothing to it.
    if (!_guidReadWanted.exchange(true)) _guidReadWanted.notify_one();
}

void IdentificationSystem::RefreshGuid() {
    for (;;) {
        _guidReadWanted.wait(false);
        if (_refresherStopping) return;
        _guidReadWanted = false;
        // Under the lock of GetGuid's readers and of the agent's own change: a change that drops
        // the copy while this read is under way is not undone by it.
        const std::lock_guard lock(_guidMutex);
        if (Fresh(_guidRead.load())) continue;
        _guidRead.store(std::make_shared<const GuidRead>(
            GuidRead{_guid->Get().value_or(std::string()), Platform::GetClock().SteadyNow()}));
    }
}

std::string IdentificationSystem::GetToken() { return _token->Get().value_or(std::string()); }

bool IdentificationSystem::GetRegisterStatus() {
    const std::lock_guard lock(_registerMutex);
    return _registerStatus;
}

std::optional<std::chrono::system_clock::time_point> IdentificationSystem::GetLastRegisterTime() {
    const std::lock_guard lock(_registerMutex);
    return _lastRegisterTime;
}

bool IdentificationSystem::UpdateGuid(const std::string& guid) {
    // A node may write the GUID it gave in lower case, upper case or in braces: compared as text,
    // every answer would be a new identity, logged and broadcast to the modules, and the stored
    // form replaced by the node's.
    return UpdateStored(
        *_guid, guid, [](const std::string& a, const std::string& b) { return SameGuid(a, b); },
        "GUID changed: Before: %1% -> Now: %2%",
        [this] {
            // Read back as the registry keeps it (the node's form) by the next caller. A read under
            // way holds the lock, so it cannot put back the old value after this.
            {
                const std::lock_guard lock(_guidMutex);
                _guidRead.store(nullptr);
            }
            // Callers that must not wait are refused until the new GUID is read: it is read at
            // once rather than when the first of them asks.
            if (_refresherRunning) AskForGuidRead();
        },
        [this] { RiseHasChangedCallback(ChangeType::IdUpdated); });
}

bool IdentificationSystem::UpdateToken(const std::string& token) {
    return UpdateStored(*_token, token, std::equal_to<std::string>(), "Token changed: Before: %1% -> Now: %2%", nullptr,
                        [this] { RiseHasChangedCallback(ChangeType::TokenChanged); }, true);
}

void IdentificationSystem::SetRegisterStatus(bool status) {
    const std::lock_guard lock(_registerMutex);
    _registerStatus = status;
}

void IdentificationSystem::SetLastRegisterTime(std::chrono::system_clock::time_point time) {
    const std::lock_guard lock(_registerMutex);
    _lastRegisterTime = time;
}

}  // namespace Orvena::CORE
