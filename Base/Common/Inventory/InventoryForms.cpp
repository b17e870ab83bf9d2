// The JSON values and the property tree of the inventory records. Each record lists its
// members once (Fields); the writers and the reader walk that list.
#include "Base/Common/Inventory/InventoryForms.h"

#include <concepts>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Base/Common/ActionSystem/Conversions.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::Common {

namespace {

using boost::property_tree::ptree;
using Json = nlohmann::json;

// Matches a record both as const and as mutable, so one Fields list serves the writers, which pass
// a const record, and the reader, which assigns through the references it is handed.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Each key names the member in the JSON and in the tree. After a rename the reader passes over the
// old child in trees already written and keeps the default, without an error. The tree keeps the
// order of these calls; a nlohmann::json object sorts its keys instead.
template <typename R, typename V> requires RecordOf<R, SmbMemoryDeviceInfo>
void Fields(R& r, V&& v) {
    v("speed", r.speed);
    v("sizeBytes", r.sizeBytes);
    v("bankLocator", r.bankLocator);
    v("formFactor", r.formFactor);
    v("manufacturer", r.manufacturer);
    v("deviceLocator", r.deviceLocator);
    v("partNumber", r.partNumber);
    v("handle", r.handle);
    v("serialNumber", r.serialNumber);
    v("memoryType", r.memoryType);
}

template <typename R, typename V> requires RecordOf<R, MemoryInfo>
void Fields(R& r, V&& v) {
    v("deviceCount", r.deviceCount);
    v("pageFileFreeBytes", r.pageFileFreeBytes);
    v("pageFileTotalBytes", r.pageFileTotalBytes);
    v("availablePhysicalBytes", r.availablePhysicalBytes);
    v("totalPhysicalBytes", r.totalPhysicalBytes);
    v("maximumCapacityBytes", r.maximumCapacityBytes);
    v("freeVirtualBytes", r.freeVirtualBytes);
    v("totalVirtualBytes", r.totalVirtualBytes);
    v("devices", r.devices);
}

template <typename R, typename V> requires RecordOf<R, SmbChassisInfo>
void Fields(R& r, V&& v) {
    v("lockPresent", r.lockPresent);
    v("reserved", r.reserved);
    v("typeCode", r.typeCode);
    v("assetTag", r.assetTag);
    v("manufacturer", r.manufacturer);
    v("securityStatus", r.securityStatus);
    v("serialNumber", r.serialNumber);
    v("version", r.version);
    v("type", r.type);
}

template <typename R, typename V> requires RecordOf<R, SmbSystemInfo>
void Fields(R& r, V&& v) {
    v("family", r.family);
    v("manufacturer", r.manufacturer);
    v("productName", r.productName);
    v("skuNumber", r.skuNumber);
    v("serialNumber", r.serialNumber);
    v("version", r.version);
    v("uuid", r.uuid);
}

template <typename R, typename V> requires RecordOf<R, SmbPortConnectorInfo>
void Fields(R& r, V&& v) {
    v("handle", r.handle);
    v("externalReferenceDesignator", r.externalReferenceDesignator);
    v("externalConnectorType", r.externalConnectorType);
    v("internalConnectorType", r.internalConnectorType);
    v("internalReferenceDesignator", r.internalReferenceDesignator);
    v("portType", r.portType);
}

// chassis and system are records themselves, so the visitor descends into their own Fields lists
// and they appear as nested objects, not as keys of this level.
template <typename R, typename V> requires RecordOf<R, SetupInfo>
void Fields(R& r, V&& v) {
    v("baseBoardManufacturer", r.baseBoardManufacturer);
    v("baseBoardProduct", r.baseBoardProduct);
    v("baseBoardVersion", r.baseBoardVersion);
    v("baseBoardSerialNumber", r.baseBoardSerialNumber);
    v("baseBoardAssetTag", r.baseBoardAssetTag);
    v("chassis", r.chassis);
    v("system", r.system);
    v("smbiosVersion", r.smbiosVersion);
    v("portConnectors", r.portConnectors);
}

template <typename R, typename V> requires RecordOf<R, OperatingSystemInfo>
void Fields(R& r, V&& v) {
    v("caption", r.caption);
    v("architecture", r.architecture);
    v("manufacturer", r.manufacturer);
    v("buildType", r.buildType);
    v("machineType", r.machineType);
    v("csdVersion", r.csdVersion);
    v("version", r.version);
    v("serialNumber", r.serialNumber);
    v("registeredUser", r.registeredUser);
    v("organization", r.organization);
    v("windowsDirectory", r.windowsDirectory);
    v("osLanguage", r.osLanguage);
    v("locale", r.locale);
    v("platform", r.platform);
    v("installDate", r.installDate);
}

template <typename R, typename V> requires RecordOf<R, NetworkAdapterInfo>
void Fields(R& r, V&& v) {
    v("dnsServers", r.dnsServers);
    v("gateways", r.gateways);
    v("winsServers", r.winsServers);
    v("dhcpEnabled", r.dhcpEnabled);
    v("winsLmHostsLookup", r.winsLmHostsLookup);
    v("speed", r.speed);
    v("addresses", r.addresses);
    v("dhcpLeaseExpires", r.dhcpLeaseExpires);
    v("dhcpLeaseObtained", r.dhcpLeaseObtained);
    v("description", r.description);
    v("dhcpServer", r.dhcpServer);
    v("macAddress", r.macAddress);
    v("adapterType", r.adapterType);
    v("manufacturer", r.manufacturer);
}

template <typename R, typename V> requires RecordOf<R, LogicalDiskInfo>
void Fields(R& r, V&& v) {
    v("number1", r.number1);
    v("number2", r.number2);
    v("text1", r.text1);
    v("text2", r.text2);
    v("text3", r.text3);
    v("text4", r.text4);
    v("text5", r.text5);
}

template <typename R, typename V> requires RecordOf<R, DiskPartitionInfo>
void Fields(R& r, V&& v) {
    v("id", r.id);
    v("startingOffset", r.startingOffset);
    v("name", r.name);
    v("sizeBytes", r.sizeBytes);
    v("freeBytes", r.freeBytes);
    v("fileSystem", r.fileSystem);
    v("knownFileSystem", r.knownFileSystem);
    v("type", r.type);
    v("protectionOn", r.protectionOn);
    v("encryptionMethod", r.encryptionMethod);
}

template <typename R, typename V> requires RecordOf<R, PhysicalDiskInfo>
void Fields(R& r, V&& v) {
    v("sizeBytes", r.sizeBytes);
    v("busType", r.busType);
    v("deviceId", r.deviceId);
    v("manufacturer", r.manufacturer);
    v("mediaType", r.mediaType);
    v("model", r.model);
    v("serialNumber", r.serialNumber);
    v("logicalDisks", r.logicalDisks);
    v("partitions", r.partitions);
}

template <typename R, typename V> requires RecordOf<R, ProcessorCacheInfo>
void Fields(R& r, V&& v) {
    v("purpose", r.purpose);
    v("location", r.location);
    v("level", r.level);
    v("installedSizeKb", r.installedSizeKb);
    v("statusOk", r.statusOk);
}

template <typename R, typename V> requires RecordOf<R, ProcessorInfo>
void Fields(R& r, V&& v) {
    v("caches", r.caches);
    v("characteristics", r.characteristics);
    v("statusKnown", r.statusKnown);
    v("coreCount", r.coreCount);
    v("index", r.index);
    v("maxClockSpeedHz", r.maxClockSpeedHz);
    v("currentClockSpeedHz", r.currentClockSpeedHz);
    v("cpuStatus", r.cpuStatus);
    v("logicalProcessorCount", r.logicalProcessorCount);
    v("family", r.family);
    v("manufacturer", r.manufacturer);
    v("serialNumber", r.serialNumber);
    v("socketDesignation", r.socketDesignation);
    v("upgradeMethod", r.upgradeMethod);
    v("name", r.name);
    v("vPro", r.vPro);
}

// The root of the tree. A member added here needs ToTree and FromTree overloads for its type; one
// added to a record that also converts to JSON needs a ToJson overload as well.
template <typename R, typename V> requires RecordOf<R, FirstInventoryInfo>
void Fields(R& r, V&& v) {
    v("memory", r.memory);
    v("setup", r.setup);
    v("operatingSystem", r.operatingSystem);
    v("agentVersion", r.agentVersion);
    v("hostName", r.hostName);
    v("machineType", r.machineType);
    v("domain", r.domain);
    v("reservedText", r.reservedText);
    v("profileId", r.profileId);
    v("networkAdapters", r.networkAdapters);
    v("physicalDisks", r.physicalDisks);
    v("processors", r.processors);
}

// True for a type with a Fields overload above; the empty visitor is only checked for compiling
// and does not run. Fields for a new record must stand before this line, because lookup from here
// does not reach later declarations in the unnamed namespace.
template <typename T>
concept Record = requires(const T& record) { Fields(record, [](const char*, const auto&) {}); };

// std::string also has a value_type and push_back, so it is excluded by name; otherwise text would
// count as a list of characters.
template <typename T>
concept Sequence = requires(T& sequence) {
    typename T::value_type;
    sequence.push_back(std::declval<typename T::value_type>());
} && !std::same_as<T, std::string>;

using Address = std::pair<std::string, std::string>;

// JSON values.

Json ToJson(bool value) { return value; }
template <std::integral T>
Json ToJson(T value) { return value; }
Json ToJson(const std::string& value) { return value; }
Json ToJson(const wxString& value) { return StdStringFromWxString(value); }
// nlohmann::json takes a braced list of two-element lists that each begin with a string as an
// object, so this gives two named members and not an array of arrays.
Json ToJson(const Address& address) { return Json{{"address", address.first}, {"subnet", address.second}}; }
// An absent value still writes its key, with null, so a JSON reader sees the same set of keys for
// each record of a type.
template <typename T>
Json ToJson(const boost::optional<T>& value) { return value ? ToJson(*value) : Json(nullptr); }
// Declared ahead because records hold sequences and sequences hold records: the body of the record
// overload must already see this one to convert a list member.
template <Sequence T>
Json ToJson(const T& sequence);
template <Record T>
Json ToJson(const T& record) {
    Json object = Json::object();
    Fields(record, [&object](const char* key, const auto& value) { object[key] = ToJson(value); });
    return object;
}
template <Sequence T>
Json ToJson(const T& sequence) {
    // Starting as an array makes an empty sequence [] and not null, which is what a default Json
    // holds.
    Json array = Json::array();
    for (const auto& item : sequence) array.push_back(ToJson(item));
    return array;
}

// Property trees: values as text, sequences as children without names, absent optional
// members left out.

ptree ToTree(bool value) { return ptree(value ? "true" : "false"); }
// std::to_string promotes small types to int, so a one-byte 65 becomes "65" and not a letter. bool
// is integral too, but a plain function wins over a template, so flags get the words above and not
// "1" or "0".
template <std::integral T>
ptree ToTree(T value) { return ptree(std::to_string(value)); }
ptree ToTree(const std::string& value) { return ptree(value); }
ptree ToTree(const wxString& value) { return ptree(StdStringFromWxString(value)); }
ptree ToTree(const Address& address) {
    ptree tree;
    tree.put_child("address", ptree(address.first));
    tree.put_child("subnet", ptree(address.second));
    return tree;
}
template <Sequence T>
ptree ToTree(const T& sequence);
template <Record T>
ptree ToTree(const T& record) {
    ptree tree;
    Fields(record, [&tree](const char* key, const auto& value) {
        // is_initialized tells a boost::optional from other members at compile time. ToTree has no
        // overload for an optional, so it has to be unwrapped here.
        if constexpr (requires { value.is_initialized(); }) {
            if (value) tree.push_back({key, ToTree(*value)});
        } else {
            // push_back appends the key literally and in Fields order; put would split a key at
            // its dots and look for an existing child first.
            tree.push_back({key, ToTree(value)});
        }
    });
    return tree;
}
template <Sequence T>
ptree ToTree(const T& sequence) {
    ptree tree;
    // The empty name is how Boost's JSON writer recognizes array elements. An empty sequence
    // leaves a bare node, the same as empty text, and reads back as an empty sequence.
    for (const auto& item : sequence) tree.push_back({"", ToTree(item)});
    return tree;
}

// Callers rely on this not returning: the integer reader dereferences its parsed number right
// after the check, with no else branch.
[[noreturn]] void Refuse(const std::string& what) {
    throw std::invalid_argument("Invalid first inventory: " + what);
}

// Accepts exactly the two words that ToTree writes. "True", "1" and empty text are refused, and
// the member is then left as it was.
void FromTree(const ptree& tree, bool& value) {
    if (tree.data() == "true") {
        value = true;
    } else if (tree.data() == "false") {
        value = false;
    } else {
        Refuse("\"" + tree.data() + "\" is not a flag");
    }
}
// Reads at 64 bits and narrows only after the range check, so nothing wraps. For a 32-bit signed
// member 3000000000 fits 64 bits but exceeds 2147483647 and is refused; for an 8-bit unsigned one
// 255 passes and 256 does not.
template <std::integral T>
void FromTree(const ptree& tree, T& value) {
    // The two kinds need separate parsers: an unsigned value from 9223372036854775808 upwards does
    // not fit a signed 64-bit number.
    if constexpr (std::is_signed_v<T>) {
        const auto number = StringToInt64(tree.data());
        if (!number || *number < std::numeric_limits<T>::min() || *number > std::numeric_limits<T>::max()) {
            Refuse("\"" + tree.data() + "\" is not a number of its range");
        }
        value = static_cast<T>(*number);
    } else {
        const auto number = StringToUInt64(tree.data());
        if (!number || *number > std::numeric_limits<T>::max()) Refuse("\"" + tree.data() + "\" is not a number of its range");
        value = static_cast<T>(*number);
    }
}
// Text is taken as it stands and never refused; a child with empty text replaces the member's
// default by empty text.
void FromTree(const ptree& tree, std::string& value) { value = tree.data(); }
void FromTree(const ptree& tree, wxString& value) { value = WxStringFromStdString(tree.data()); }
void FromTree(const ptree& tree, Address& address) {
    // A missing part reads as empty text and does not fail, so a pair with only an address is
    // accepted.
    address.first = tree.get<std::string>("address", "");
    address.second = tree.get<std::string>("subnet", "");
}
// The record reader calls this only for a child that exists; without one the optional keeps the
// value it had. Reading into a local first leaves the optional untouched when the value is
// refused.
template <typename T>
void FromTree(const ptree& tree, boost::optional<T>& value) {
    T read{};
    FromTree(tree, read);
    value = read;
}
// Declared ahead for the record reader below, which must see it to fill list members.
template <Sequence T>
void FromTree(const ptree& tree, T& sequence);
template <Record T>
void FromTree(const ptree& tree, T& record) {
    Fields(record, [&tree](const char* key, auto& value) {
        // The '\0' separator makes the key one literal name, where the default path type would
        // split it at dots. Children that match no member are ignored, so a tree with extra
        // entries still reads.
        if (const auto child = tree.get_child_optional(ptree::path_type(key, '\0'))) FromTree(*child, value);
    });
}
// Collects into a fresh sequence and moves it in at the end: the items replace the old content and
// do not add to it, and a refused item leaves the old content whole. Child names are not looked
// at.
template <Sequence T>
void FromTree(const ptree& tree, T& sequence) {
    T read;
    for (const auto& [name, child] : tree) {
        // A new item for each child, so a member missing from one child gets its default and not
        // the value of the child before.
        typename T::value_type item{};
        FromTree(child, item);
        read.push_back(std::move(item));
    }
    sequence = std::move(read);
}

}  // namespace

// Nested records go through ToJson and not through these operators, so SmbChassisInfo,
// SmbSystemInfo and ProcessorCacheInfo are written as members without an operator here.
SmbMemoryDeviceInfo::operator json::JSON() const { return ToJson(*this); }
MemoryInfo::operator json::JSON() const { return ToJson(*this); }
SmbPortConnectorInfo::operator json::JSON() const { return ToJson(*this); }
SetupInfo::operator json::JSON() const { return ToJson(*this); }
OperatingSystemInfo::operator json::JSON() const { return ToJson(*this); }
NetworkAdapterInfo::operator json::JSON() const { return ToJson(*this); }
LogicalDiskInfo::operator json::JSON() const { return ToJson(*this); }
DiskPartitionInfo::operator json::JSON() const { return ToJson(*this); }
PhysicalDiskInfo::operator json::JSON() const { return ToJson(*this); }
ProcessorInfo::operator json::JSON() const { return ToJson(*this); }

// The counterpart of ReadFirstInventory; both walk the same Fields lists, so a member added there
// is written and read back together.
FirstInventoryInfo::operator ptree() const { return ToTree(*this); }

// Fills a local inventory, so an exception discards it and the caller gets no half-read one. An
// empty tree gives a default inventory.
FirstInventoryInfo ReadFirstInventory(const ptree& tree) {
    FirstInventoryInfo inventory;
    FromTree(tree, inventory);
    return inventory;
}

}  // namespace Orvena::Common
