// A second process of the machine named by PLATFORM_ROOT: reads or writes the agent's GUID and
// token through their stores.
//   IdentityStoreTool get-guid | get-token      prints the value, exit 0; exit 3 when none
//   IdentityStoreTool set-guid X | set-token X  exit 0 when stored, 4 otherwise
#include <iostream>
#include <optional>
#include <string>

#include "CORE/IdentificationSystem/Guid.h"
#include "CORE/IdentificationSystem/Token.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    std::optional<std::string> value;
    if (command == "get-guid") {
        value = Orvena::CORE::Guid().Get();
    } else if (command == "get-token") {
        value = Orvena::CORE::Token().Get();
    } else if (command == "set-guid" && argc == 3) {
        return Orvena::CORE::Guid().Set(argv[2]) ? 0 : 4;
    } else if (command == "set-token" && argc == 3) {
        return Orvena::CORE::Token().Set(argv[2]) ? 0 : 4;
    } else {
        return 2;
    }
    if (!value) return 3;
    std::cout << *value;
    return 0;
}
