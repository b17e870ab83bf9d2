#pragma once
#include <string>

#include "CORE/Applications/ApplicationBase.h"

namespace Orvena::CORE {

// The application of the user-session process, made from the configuration text the service
// passes on the command line. Its core arrives with the user session; until then OnInit
// refuses, so Entry returns -1.
class UserApplication : public ApplicationBase {
public:
    explicit UserApplication(std::string configuration);
    ~UserApplication() override = default;
    bool OnInit() override;

    const std::string& Configuration() const { return _configuration; }

private:
    std::string _configuration;
};

}  // namespace Orvena::CORE
