#pragma once
#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

// The one-shot inventory run. Its core arrives with the inventory run; until then OnInit
// refuses, so Entry returns -1.
class OktApplication : public ApplicationBase {
public:
    OktApplication() = default;
    ~OktApplication() override = default;
    bool OnInit() override;
};

}  // namespace Orvena::CORE
