/*
 * Collects the adapters that have a connection name by joining three WMI classes. A
 * Win32_NetworkAdapter row supplies the DeviceId that finds its configuration and the PNPDeviceID
 * that finds its plug and play entity. An adapter joins _adapters only after both lookups, so an
 * exception in either ends the harvest with the adapters completed before it and without the
 * current one. GetInfo does not clear the list, so it is meant for one call per object.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/NetworkAdaptersInventory.h"

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/Wbem.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;
using Common::WbemServices;
using Platform::_variant_t;

constexpr std::int32_t kQueryFlags = WbemServices::WBEM_FLAG_FORWARD_ONLY | WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY;

// An array property read element by element with its type and bounds checked: anything but an
// array of texts, or an index past its end, is E_INVALIDARG.
class TextArray {
public:
    // The array pointer shares a union with the variant's other values and means something only
    // when VT_ARRAY is set, so the type is checked before the pointer is used. The element type
    // must be BSTR because operator[] reads each element into one.
    explicit TextArray(const _variant_t& value) : _array(value.parray) {
        Platform::VARTYPE type = Platform::VT_EMPTY;
        if ((value.vt & Platform::VT_ARRAY) == 0 || _array == nullptr ||
            Platform::SafeArrayGetVartype(_array, &type) != Platform::S_OK || type != Platform::VT_BSTR) {
            throw Platform::ComError(Platform::E_INVALIDARG);
        }
        // Both bounds are inclusive: 0 and 1 make two elements. The starting values 0 and -1,
        // which are also the bounds of an empty array, make none.
        Platform::LONG low = 0, high = -1;
        Platform::SafeArrayGetLBound(_array, 1, &low);
        Platform::SafeArrayGetUBound(_array, 1, &high);
        _count = static_cast<std::size_t>(high - low + 1);
    }
    std::size_t Count() const { return _count; }
    std::wstring operator[](std::size_t index) const {
        if (index >= _count) throw Platform::ComError(Platform::E_INVALIDARG);
        const Platform::LONG at = static_cast<Platform::LONG>(index);
        Platform::BSTR text = nullptr;
        const Platform::HRESULT result = Platform::SafeArrayGetElement(_array, &at, &text);
        if (result != Platform::S_OK) throw Platform::ComError(result);
        // A null BSTR stands for an empty string, and SysStringLen gives 0 for it.
        std::wstring copy(text != nullptr ? text : L"", Platform::SysStringLen(text));
        // SafeArrayGetElement hands out a copy of the string that the caller owns, so it is
        // released once its text has been taken.
        Platform::SysFreeString(text);
        return copy;
    }

private:
    // Borrowed from the variant, which has to stay alive and unchanged while this object is used.
    // LoadConfiguration assigns its variant again only after the block holding the TextArray has
    // ended.
    Platform::SAFEARRAY* _array;
    std::size_t _count = 0;
};

// WQL text literals take a backslash before a backslash and before a quote.
std::string EscapeForWql(const std::string& text) {
    // Device ids are full of backslashes: PCI\VEN_8086 becomes PCI\\VEN_8086.
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '\'') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A boolean variant is taken as it is; WMI may deliver another type, which is converted.
bool ReadDhcpEnabled(const Common::WbemObject& object) {
    _variant_t value;
    if (!object.Get(wxString("DhcpEnabled"), value)) return false;
    if (value.vt != Platform::VT_BOOL) value.ChangeType(Platform::VT_BOOL);
    // VARIANT_TRUE is -1, not 1, hence the comparison with the constant.
    return value.boolVal == Platform::VARIANT_TRUE;
}

// An integer variant is taken as it is, another type converted to one; non-zero is true.
bool ReadLmHostsLookup(const Common::WbemObject& object) {
    _variant_t value;
    if (!object.Get(wxString("WINSEnableLMHostsLookup"), value)) return false;
    if (value.vt != Platform::VT_INT) value.ChangeType(Platform::VT_INT);
    // A true boolean converted to an integer becomes -1, so the test is for non-zero and not for
    // 1.
    return value.intVal != 0;
}

}  // namespace

std::vector<Common::NetworkAdapterInfo> NetworkAdaptersInventory::GetInfo() {
    try {
        LOG_DET(">>");
        LoadAdapters();
        LOG_DET("<<");
    } catch (...) {
        LOG_ERR("Error getting Network Adapters Info");
    }
    return _adapters;
}

void NetworkAdaptersInventory::LoadAdapters() {
    // The class also lists internal devices, such as miniports, that have no entry among the
    // network connections; the filter on NetConnectionID leaves them out.
    const std::wstring query =
        L"SELECT AdapterType,DeviceId,MacAddress,Manufacturer,PNPDeviceID,Speed  FROM Win32_NetworkAdapter WHERE "
        L"NetConnectionID IS NOT NULL";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    const WbemServices services;
    const auto adapters = services.ExecQuery(query, kQueryFlags);
    LOG_DET("ExecQuery");
    if (adapters.Pointer() == nullptr) return;
    LOG_VER("Interface is not null");
    for (auto object = adapters.Next(WbemServices::WMI_QUERY_TIMEOUT_MS); object.Pointer() != nullptr;
         object = adapters.Next(WbemServices::WMI_QUERY_TIMEOUT_MS)) {
        Common::NetworkAdapterInfo adapter;
        adapter.macAddress = wxString::FromUTF8(object.GetString(L"MacAddress", ""));
        adapter.adapterType = object.GetString(L"AdapterType", "");
        adapter.manufacturer = object.GetString(L"Manufacturer", "");
        _variant_t speed;
        // WMI delivers 64-bit integers as text, so the speed goes through GetUInt64Property and
        // not through an integer member of the variant.
        if (object.Get(wxString("Speed"), speed)) {
            adapter.speed = static_cast<std::int64_t>(Common::WbemObject::GetUInt64Property(speed));
        }
        LOG_VER(boost::format("Speed: %d") % adapter.speed);
        if (object.ExistsProperty(L"DeviceId")) LoadConfiguration(adapter, object.GetString(L"DeviceId", ""));
        if (object.ExistsProperty(L"PNPDeviceID")) LoadPnPEntity(adapter, object.GetString(L"PNPDeviceID", ""));
        _adapters.push_back(std::move(adapter));
    }
    LOG_DET("<<");
}

// Finds the configuration whose Index equals the adapter's DeviceId. Index is numeric, so the id
// goes into the query without quotes and has to be a number.
void NetworkAdaptersInventory::LoadConfiguration(Common::NetworkAdapterInfo& adapter, const std::string& deviceId) {
    LOG_DET(">>");
    const std::string query =
        "SELECT DefaultIPGateway, DNSServerSearchOrder, DhcpEnabled, DhcpLeaseExpires, DhcpLeaseObtained, DhcpServer,  "
        "IPAddress, IPSubnet, InterfaceIndex, WINSEnableLMHostsLookup, WINSPrimaryServer, WINSSecondaryServer FROM "
        "Win32_NetworkAdapterConfiguration WHERE Index=" +
        deviceId;
    LOG_VER(boost::format("Query: %s") % query);
    LOG_VER(boost::format("DeviceID: %s") % deviceId);
    const WbemServices services;
    const auto configurations = services.ExecQuery(Platform::FromUtf8(query), kQueryFlags);
    // Index identifies one configuration, so a single row is read. Without an enumerator an empty
    // object takes its place, and the one check below covers both cases.
    const auto object = configurations.Pointer() != nullptr
                            ? configurations.Next(WbemServices::WMI_QUERY_TIMEOUT_MS)
                            : Common::WbemObject();
    if (configurations.Pointer() != nullptr) LOG_DET("Interface not null");
    if (object.Pointer() != nullptr) {
        LOG_VER("Inner interface not null");
        LOG_VER("Gateway");
        _variant_t value;
        if (object.Get(wxString("DefaultIPGateway"), value)) {
            // Throws for anything but an array of texts, which leaves this method and ends the
            // whole harvest in GetInfo.
            const TextArray gateways(value);
            for (std::size_t i = 0; i < gateways.Count(); ++i) {
                adapter.gateways.push_back(wxString(gateways[i]));
                LOG_VER(boost::format("Gateway IP: %s") % Platform::ToUtf8(gateways[i]));
            }
        }
        if (object.Get(wxString("DNSServerSearchOrder"), value)) {
            const TextArray servers(value);
            for (std::size_t i = 0; i < servers.Count(); ++i) adapter.dnsServers.push_back(wxString(servers[i]));
        }
        LOG_DET("Before dhcp enabled");
        adapter.dhcpEnabled = ReadDhcpEnabled(object);
        LOG_VER("after dhcp enabled");
        // WMI dates arrive as text. An adapter without a lease has no text here, and the type
        // check then keeps bstrVal from being read, so the field keeps its default.
        if (object.Get(wxString("DhcpLeaseExpires"), value) && value.vt == Platform::VT_BSTR) {
            adapter.dhcpLeaseExpires = Common::WbemObject::GetDateTimeProperty(value.bstrVal).GetTicks();
        }
        if (object.Get(wxString("DhcpLeaseObtained"), value) && value.vt == Platform::VT_BSTR) {
            adapter.dhcpLeaseObtained = Common::WbemObject::GetDateTimeProperty(value.bstrVal).GetTicks();
        }
        LOG_DET("Before dhcp server");
        adapter.dhcpServer = object.GetString(L"DhcpServer", "");
        LOG_VER(boost::format("After dhcp server: %s") % adapter.dhcpServer);
        LOG_VER("about to get ip address");
        _variant_t subnets;
        // Addresses and masks are parallel arrays, and the interface index is needed for IPv6, so
        // nothing is stored unless all three are there.
        if (object.Get(wxString("IPAddress"), value) && object.Get(wxString("IPSubnet"), subnets) &&
            object.ExistsProperty(L"InterfaceIndex")) {
            LOG_DET("before array");
            const TextArray addresses(value);
            const TextArray masks(subnets);
            for (std::size_t i = 0; i < addresses.Count(); ++i) {
                std::wstring address = addresses[i];
                // The mask at a position belongs to the address at the same position; with fewer
                // masks than addresses the index check throws. For IPv6 the mask text is a prefix
                // length such as 64.
                const std::wstring mask = masks[i];
                // A colon occurs only in IPv6 addresses. These get the interface index as their
                // zone: fe80::1 on interface 12 is stored as fe80::1%12.
                if (address.find(L':') != std::wstring::npos) {
                    address += L"%" + std::to_wstring(object.GetInt(L"InterfaceIndex", 0));
                }
                adapter.addresses.emplace_back(Platform::ToUtf8(address), Platform::ToUtf8(mask));
                LOG_VER(boost::format("address: %s") % Platform::ToUtf8(address));
                LOG_VER(boost::format("subnet mask: %s") % Platform::ToUtf8(mask));
            }
        }
        adapter.winsLmHostsLookup = ReadLmHostsLookup(object);
        // The primary server is added first. A missing one leaves no gap, so a single entry may be
        // the secondary server.
        for (const wchar_t* name : {L"WINSPrimaryServer", L"WINSSecondaryServer"}) {
            if (object.Get(wxString(name), value) && value.vt == Platform::VT_BSTR) {
                adapter.winsServers.push_back(wxString(value.bstrVal));
            }
        }
    }
    LOG_DET("<<");
}

// Takes the description from the Caption of the plug and play entity, whose DeviceID is the
// adapter's PNPDeviceID. Unescaped, the id's backslashes would be read as WQL escapes and the row
// would not be found. Without a row the description stays as it was.
void NetworkAdaptersInventory::LoadPnPEntity(Common::NetworkAdapterInfo& adapter, const std::string& pnpDeviceId) {
    LOG_DET(">>");
    const std::string query = "SELECT Caption\nFROM Win32_PnPEntity WHERE DeviceID='" + EscapeForWql(pnpDeviceId) + "'";
    LOG_VER(boost::format("Query: %s") % query);
    const WbemServices services;
    const auto entities = services.ExecQuery(Platform::FromUtf8(query), kQueryFlags);
    if (entities.Pointer() != nullptr) {
        LOG_DET("Interface not null");
        const auto entity = entities.Next(WbemServices::WMI_QUERY_TIMEOUT_MS);
        if (entity.Pointer() != nullptr) {
            LOG_DET("inner Interface not null");
            adapter.description = entity.GetString(L"Caption", "");
            LOG_VER(boost::format("Description: %1%") % adapter.description);
        }
    }
    LOG_DET("<<");
}

}  // namespace Orvena::CORE
