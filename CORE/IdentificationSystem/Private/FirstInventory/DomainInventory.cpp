/*
 * Asks WMI's Win32_ComputerSystem class for the machine's domain. A single row is read, and its
 * name counts only when PartOfDomain is true; a null enumerator, no row, a missing property or an
 * exception ends in an empty string and a log line at most.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/DomainInventory.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::CORE {

std::string DomainInventory::GetInfo() {
    LOG_ENTER(Common::Logger::Verbose);
    std::string domain;
    try {
        const Common::WbemServices services;
        const auto enumerator = services.ExecQuery(L"SELECT Domain,PartOfDomain FROM Win32_ComputerSystem",
                                                   Common::WbemServices::WBEM_FLAG_FORWARD_ONLY |
                                                       Common::WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY);
        LOG_DET("ExecQuery");
        if (enumerator.Pointer() == nullptr) {
            LOG_ERR("Unable to load wmi data for domain info");
            return domain;
        }
        LOG_DET("Interface not null");
        const auto computer = enumerator.Next(Common::WbemServices::WMI_QUERY_TIMEOUT_MS);
        if (computer.Pointer() != nullptr) {
            LOG_DET("inner Interface not null");
            Platform::_variant_t partOfDomain;
            if (computer.Get(wxString("PartOfDomain"), partOfDomain)) {
                // The flag decides, not the text: for a machine outside a domain Windows puts the
                // workgroup's name in Domain, which would otherwise be reported as a domain.
                if (partOfDomain.vt == Platform::VT_BOOL && partOfDomain.boolVal == Platform::VARIANT_TRUE) {
                    domain = computer.GetString(L"Domain", "");
                    LOG_INF(boost::format("Domain: %1%") % domain);
                } else {
                    LOG_INF("This pc does not have an associated domain");
                }
            }
        }
    } catch (...) {
        LOG_ERR("Error getting Domain Info");
        // An exception can still come after the name was assigned, so it is dropped to keep a
        // failed read empty.
        domain.clear();
    }
    LOG_EXIT(Common::Logger::Verbose);
    return domain;
}

}  // namespace Orvena::CORE
