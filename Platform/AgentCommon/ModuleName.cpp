#include "Platform/AgentCommon/ModuleName.h"

namespace Orvena::Common {

std::string GetModuleName(ProductCodes productCode) {
    switch (productCode) {
        case ProductCodes::Core:
            return "CORE";
        case ProductCodes::Okt:
            return "OKT";
        case ProductCodes::Oyr:
            return "OYR";
        case ProductCodes::Oej:
            return "OEJ";
        case ProductCodes::Oif:
            return "OIF";
        case ProductCodes::Otb:
            return "OTB";
        case ProductCodes::Ohlk:
            return "OHLK";
        case ProductCodes::None:
            return "NONE";
    }
    // A module library may report a code this agent does not know.
    return "UNKNOWN";
}

}  // namespace Orvena::Common
