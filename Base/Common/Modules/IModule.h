#pragma once
// A module's interface: implemented by the core module and by the wrapper of each module
// library, and returned by every module library. The operation order never changes.
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Modules/ProductCodes.h"

namespace Orvena::Common {

class IModule {
public:
    IModule();
    IModule(const IModule&);
    // A module library's destructor may throw; the agent catches and logs that, and goes on
    // releasing the other modules, which it could not do if the exception hit a noexcept frame.
    virtual ~IModule() noexcept(false);
    IModule& operator=(const IModule&);

    // The action for the code with these parameters; its function is empty when the module
    // does not own the code.
    virtual ModuleAction GetAction(std::uint32_t actionCode, const ActionParameters& parameters) = 0;
    // The file extensions the module leaves in the outbox for upload.
    virtual std::vector<std::string> GetOutputExtensionFiles() = 0;
    virtual ProductCodes GetProductCode() = 0;
};

}  // namespace Orvena::Common
