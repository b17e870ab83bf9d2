#pragma once
#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

// The application of the service and of "service-nosvc". Its core arrives with the service
// core; until then it starts nothing and OnInit refuses, so Entry returns -1.
class ServiceApplication : public ApplicationBase {
public:
    ServiceApplication() = default;
    ~ServiceApplication() override = default;
    bool OnInit() override;
};

}  // namespace Orvena::CORE
