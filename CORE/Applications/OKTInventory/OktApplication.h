#pragma once
#include <cstdint>
#include <mutex>

#include "CORE/Applications/ApplicationBase.h"
#include "CORE/Business/CoreBase.h"

namespace Orvena::CORE {

// The one-shot inventory run: an application and a core at once. It opens its own database in
// the current folder, loads the module libraries, has the inventory module run its inventory
// once, hands the result to the upload and ends without an event loop.
class OktApplication : public ApplicationBase, public CoreBase {
public:
    OktApplication();
    ~OktApplication() override;

    bool OnInit() override;
    // The whole run: 0 when the inventory action was found and ran, else 1.
    int OnRun() override;
    int OnExit() override;

    void GenerateOKTInventory();

protected:
    void CreateCoreModule() override;
    void InitializeDataBase() override;
    // Nothing starts this core's start-up sequence.
    void PostStart() override {}
    Common::ActionFunction ResolveCoreAction(std::uint32_t, Common::ActionParameters&) override { return {}; }

private:
    void UploadInventory();

    std::mutex _inventoryMutex;
    bool _inventoryExecuted = false;
};

}  // namespace Orvena::CORE
