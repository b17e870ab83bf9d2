#pragma once
// The machine's identity on the service side: GUID and token (registry), the shared SMBIOS
// reader, the hardware hash computed once at construction, and the stored hash and SMBIOS
// dump by which a start notices that the hardware (or the machine, for a copied image) changed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Base/Common/Identification/IIdentificationSystem.h"
#include "CORE/IdentificationSystem/IdentificationUpdates.h"
#include "CORE/IdentificationSystem/SystemInformationData.h"

namespace Orvena::Common {
class IDataBase;
}

namespace Orvena::CORE {

class Guid;
class Token;

class IdentificationSystem final : public Common::IIdentificationSystem, public IIdentificationUpdates {
public:
    enum class ChangeType : std::int32_t {
        SmBiosChanged = 0,
        IdUpdated = 1,
        HardwareHashChanged = 2,
        TokenChanged = 3,
    };
    using ChangedCallback = std::function<void(ChangeType)>;

    // Reads the SMBIOS table, computes the hash and compares it with the stored one; a
    // difference is reported through `onChanged` before the constructor returns. Throws
    // std::logic_error for an empty callback, or when the stored pair is still missing after
    // it was written.
    IdentificationSystem(std::weak_ptr<Common::IDataBase> dataBase, ChangedCallback onChanged,
                         std::int64_t profileId);
    ~IdentificationSystem();
    IdentificationSystem(const IdentificationSystem&) = delete;
    IdentificationSystem& operator=(const IdentificationSystem&) = delete;

    std::string GetHwHash() override;
    Common::FirstInventoryInfo GetFirstInventory() override;
    std::shared_ptr<Common::SmBios> GetSmBios() override;
    // The stored GUID (empty when there is none or it cannot be read), read from the registry
    // again at most once a second; a change through UpdateGuid is seen at once.
    std::string GetGuid() override;
    // The copy GetGuid keeps, without ever reading the registry on the caller's thread: a copy
    // found old (or none) asks the identity's own refresher thread to read it again, at most once
    // a second; nothing until a first read has ended.
    std::optional<std::string> GetGuidWithoutWaiting() override;
    std::string GetToken() override;
    bool GetRegisterStatus() override;
    std::optional<std::chrono::system_clock::time_point> GetLastRegisterTime() override;

    // The register answer's GUID and token: a change is reported before it is written, so a
    // handler still reads the old value. The result is the store's write result.
    bool UpdateGuid(const std::string& guid) override;
    bool UpdateToken(const std::string& token) override;
    void SetRegisterStatus(bool status) override;
    void SetLastRegisterTime(std::chrono::system_clock::time_point time) override;

private:
    void InitializeIdentification();
    void InitializeHwInDb();
    void LoadStoredData();
    void RiseHasChangedCallback(ChangeType type);
    std::string SmBiosDump() const;

    ChangedCallback _onChanged;
    SystemInformationData _systemInformation;
    // Written by the register loop while module threads read them.
    mutable std::mutex _registerMutex;
    bool _registerStatus = false;
    std::optional<std::chrono::system_clock::time_point> _lastRegisterTime;
    std::shared_ptr<Common::SmBios> _smbios;
    std::int64_t _profileId;
    std::unique_ptr<Guid> _guid;
    // The GUID as last read from the registry, and when (none: to be read). Callers read it
    // without waiting; the one that finds it old reads the registry under _guidMutex, which the
    // agent's own change takes to drop it.
    struct GuidRead {
        std::string value;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex _guidMutex;
    std::atomic<std::shared_ptr<const GuidRead>> _guidRead;
    // Reads the GUID again when asked, for callers that must not wait on the registry. Started by
    // the first such caller: an identity nobody asks so has no thread.
    void AskForGuidRead();
    void RefreshGuid();
    std::once_flag _refresherStart;
    std::atomic<bool> _refresherRunning{false};
    std::atomic<bool> _guidReadWanted{false};
    std::atomic<bool> _refresherStopping{false};
    std::thread _refresher;
    std::unique_ptr<Token> _token;
    std::string _hwHash;
};

}  // namespace Orvena::CORE
