#pragma once
// The identity interface that module libraries receive. The operation order never changes.
// Implementations are destroyed through their own type (owned by the core's shared reference).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Base/Common/Inventory/InventoryRecords.h"

namespace Orvena::Common {

class SmBios;

class IIdentificationSystem {
public:
    IIdentificationSystem();
    IIdentificationSystem(const IIdentificationSystem&);
    IIdentificationSystem& operator=(const IIdentificationSystem&);

    // The hardware hash computed at start-up.
    virtual std::string GetHwHash() = 0;
    // A fresh first inventory, collected anew on every call.
    virtual FirstInventoryInfo GetFirstInventory() = 0;
    // The shared SMBIOS reader.
    virtual std::shared_ptr<SmBios> GetSmBios() = 0;
    // Empty when none is stored.
    virtual std::string GetGuid() = 0;
    virtual std::string GetToken() = 0;
    // The status flag of the last register answer; false before the first.
    virtual bool GetRegisterStatus() = 0;
    // When the last register request was sent; empty before the first.
    virtual std::optional<std::chrono::system_clock::time_point> GetLastRegisterTime() = 0;
    // The GUID as last read, for a caller that must not wait on storage (a check on a network
    // thread): returns at once, nothing while no read has ended yet (empty text: none stored).
    // A copy found old is handed as it is and read again off the caller's thread.
    virtual std::optional<std::string> GetGuidWithoutWaiting() = 0;

protected:
    ~IIdentificationSystem();
};

}  // namespace Orvena::Common
