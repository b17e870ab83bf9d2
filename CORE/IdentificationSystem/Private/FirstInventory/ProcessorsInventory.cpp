/*
 * Turns each row of WMI's processor query into a record with readable names for its numeric codes.
 * GetInfo walks the rows and hands each to LoadProcessor, which converts units, looks codes up
 * through the static Get functions, and runs further queries for vPro and the cache levels. A
 * record joins the member list only as LoadProcessor's last step, so an exception on the way drops
 * that processor whole and the walk goes on to the next. The list lives as long as the object, and
 * callers get a copy. The alternative class only logs a warning and returns its own list.
 */
#include "CORE/IdentificationSystem/Private/FirstInventory/ProcessorsInventory.h"

#include <stdexcept>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/Windows/System/WideText.h"

namespace Orvena::CORE {
namespace {

using Common::Logger;
using Common::WbemServices;

// Forward-only rows can be read a single time, and ExecQuery does not wait for them; the Next
// calls do.
constexpr std::int32_t kQueryFlags = WbemServices::WBEM_FLAG_FORWARD_ONLY | WbemServices::WBEM_FLAG_RETURN_IMMEDIATELY;
constexpr std::int64_t kHertzPerMegahertz = 1'000'000;
constexpr std::uint32_t kVProManageabilityMode = 2;

// WMI's cache levels: primary, secondary, tertiary (the collector numbers them 1 to 3).
const std::uint16_t kCacheLevels[] = {3, 4, 5};

// Each entry pairs one bit of the characteristics word with its name; LoadCharacteristics adds the
// names in this order.
constexpr std::pair<std::uint32_t, const char*> kCharacteristics[] = {
    {0x04, "64-bit Capable"},     {0x08, "Multi-Core"},
    {0x10, "Hardware Thread"},    {0x20, "Execute Protection"},
    {0x40, "Enhanced Virtualization"}, {0x80, "Power/Performance Control"}};

// The decimal digits of a device id as a number ("CPU1" is 1); std::stoll throws for an id
// without digits, which leaves the processor out.
std::int64_t DeviceNumber(const std::string& deviceId) {
    std::string digits;
    // All digits are joined, not just a trailing run, so "A1B2" would give 12.
    for (char c : deviceId) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // A number too large for 64 bits throws as well, with the same effect as an id without digits.
    return std::stoll(digits);
}

}  // namespace

ProcessorsInventory::ProcessorsInventory(std::weak_ptr<Common::SmBios> smbios) : _smbios(std::move(smbios)) {}

std::list<Common::ProcessorInfo> ProcessorsInventory::GetInfo() {
    const std::wstring query = L"SELECT * FROM Win32_Processor";
    LOG_VER(boost::format("Query: %s") % Platform::ToUtf8(query));
    const auto processors = WbemServices().ExecQuery(query, kQueryFlags);
    // Without an enumerator there is nothing to walk; the list is returned as it stands.
    if (processors.Pointer() == nullptr) {
        LOG_ERR("WMI Query does not return any processor");
        return _processors;
    }
    // A null object marks the end of the rows. The wait for each row has no time limit, unlike the
    // vPro query's.
    for (auto object = processors.Next(WbemServices::WBEM_INFINITE); object.Pointer() != nullptr;
         object = processors.Next(WbemServices::WBEM_INFINITE)) {
        // The try block sits inside the loop so that one unreadable processor does not end the
        // walk.
        try {
            LoadProcessor(object);
        } catch (const std::exception& error) {
            LOG_ERR(boost::format("Error getting processor information: %s") % error.what());
        } catch (...) {
            LOG_ERR("Unknown error getting processor information");
        }
    }
    return _processors;
}

void ProcessorsInventory::LoadProcessor(const Common::WbemObject& object) {
    Common::ProcessorInfo processor;
    processor.index = DeviceNumber(object.GetString(L"DeviceID", ""));
    // The product is computed in 64 bits: 3600 MHz becomes 3,600,000,000 Hz, more than a signed
    // 32-bit number holds.
    processor.maxClockSpeedHz = static_cast<std::int64_t>(object.GetUint(L"MaxClockSpeed", 0)) * kHertzPerMegahertz;
    processor.manufacturer = object.GetString(L"Manufacturer", "");
    const auto current = object.GetUint(L"CurrentClockSpeed", 0);
    // A current speed of 0, which is also the default for a missing property, is replaced by the
    // maximum speed. This relies on maxClockSpeedHz having been set above.
    processor.currentClockSpeedHz =
        current < 1 ? processor.maxClockSpeedHz : static_cast<std::int64_t>(current) * kHertzPerMegahertz;
    processor.name = object.GetString(L"Name", "");
    processor.socketDesignation = wxString::FromUTF8(object.GetString(L"SocketDesignation", ""));
    processor.upgradeMethod = GetProcessorUpgrade(static_cast<std::uint8_t>(object.GetUint(L"UpgradeMethod", 0)));
    processor.serialNumber = wxString::FromUTF8(object.GetString(L"SerialNumber", ""));
    processor.family = GetProcessorFamily(static_cast<std::uint16_t>(object.GetUint(L"Family", 0)));
    LoadCharacteristics(processor, object.GetUint(L"Characteristics", 0));
    // Stored as text, not as a bool. The query behind it is repeated for each processor, although
    // it asks about the whole system.
    processor.vPro = GetVProCharacteristic() ? "true" : "false";
    processor.coreCount = static_cast<std::uint16_t>(object.GetUint(L"NumberOfCores", 0));
    processor.logicalProcessorCount = static_cast<std::uint8_t>(object.GetUint(L"NumberOfLogicalProcessors", 0));
    // Needs the family from above: a processor without a name is shown under its family name,
    // which may be "Invalid".
    if (processor.name.empty()) processor.name = processor.family;
    processor.cpuStatus = static_cast<std::uint16_t>(object.GetUint(L"CpuStatus", 0));
    // Status 0 is WMI's value for unknown and also the default used here for a missing property,
    // so both read as not known.
    processor.statusKnown = processor.cpuStatus != 0;
    for (const std::uint16_t level : kCacheLevels) {
        // A level without a cache row adds no entry, so the caches list may hold fewer than three
        // records.
        if (auto cache = LoadWMICache(level)) {
            // LoadWMICache leaves the location as a decimal text of WMI's code, which is why it
            // can be parsed here and replaced by its name: "0" becomes "Internal".
            cache->location = GetCacheLocation(std::stoi(cache->location));
            processor.caches.push_back(std::move(*cache));
        }
    }
    // Must stay last: an exception in any step above then leaves no half-filled record in the
    // list.
    _processors.push_back(std::move(processor));
}

// Queries one WMI cache level and converts its first row; further rows are not read. Nothing is
// returned when the query gives no enumerator or no row. The location stays a number in text form,
// which LoadProcessor translates.
std::optional<Common::ProcessorCacheInfo> ProcessorsInventory::LoadWMICache(std::uint16_t wmiLevel) {
    // WMI's levels start at 3 for the primary cache, so subtracting 2 gives the usual number: 3 is
    // level 1 and 5 is level 3.
    const auto level = static_cast<std::uint8_t>(wmiLevel - 2);
    const auto caches = WbemServices().ExecQuery(
        L"SELECT * FROM Win32_CacheMemory WHERE Level=" + std::to_wstring(wmiLevel), kQueryFlags);
    if (caches.Pointer() == nullptr) {
        LOG_ERR(boost::format("WMI Quey doesn't return any cache for level %d") % static_cast<int>(level));
        return std::nullopt;
    }
    const auto cache = caches.Next(WbemServices::WBEM_INFINITE);
    if (cache.Pointer() == nullptr) return std::nullopt;
    Common::ProcessorCacheInfo info;
    info.statusOk = cache.GetString(L"Status", "") == "OK";
    info.location = std::to_string(cache.GetInt(L"Location", 0));
    info.purpose = cache.GetString(L"Purpose", "");
    // The record's size is in bytes: WMI's kilobytes times 1024.
    info.installedSizeKb = static_cast<std::int64_t>(cache.GetUint(L"InstalledSize", 0)) * 1024;
    info.level = level;
    return info;
}

// Answers true only when the management engine's own WMI namespace returns a row whose
// ManageabilityMode equals the vPro constant. No enumerator, no row in time, a missing property or
// another mode all give false. A std::exception is logged as a warning and also gives false, so a
// machine without that namespace still gets its processor record.
bool ProcessorsInventory::GetVProCharacteristic() {
    LOG_DET(">>");
    bool vPro = false;
    try {
        const auto systems = WbemServices(wxString("ROOT\\Intel_ME"))
                                 .ExecQuery(L"SELECT ManageabilityMode FROM ME_System", kQueryFlags);
        LOG_DET("ExecQuery");
        if (systems.Pointer() != nullptr) {
            const auto system = systems.Next(WbemServices::WMI_QUERY_TIMEOUT_MS);
            if (system.Pointer() != nullptr && system.ExistsProperty(L"ManageabilityMode")) {
                const auto mode = system.GetUint(L"ManageabilityMode", 0);
                LOG_DBG(boost::format("Detected Manageability Mode: %1%") % mode);
                vPro = mode == kVProManageabilityMode;
            }
        }
    } catch (const std::exception& error) {
        LOG_WRN(boost::format("Error getting vPro information: %1%") % error.what());
        vPro = false;
    }
    LOG_DET("<<");
    return vPro;
}

// A code that the table does not hold gives "Invalid" rather than an error, so an unknown family
// does not cost the processor its record.
std::string ProcessorsInventory::GetProcessorFamily(std::uint16_t code) {
    const auto& table = FamilyTable();
    const auto it = table.find(code);
    return it != table.end() ? it->second : "Invalid";
}

std::string ProcessorsInventory::GetProcessorUpgrade(std::uint8_t code) {
    const std::map<std::uint8_t, const char*> table{
        {0x01, "Other"},           {0x02, "Unknown"},           {0x03, "Daughter Board"},
        {0x04, "ZIF Socket"},      {0x05, "Replaceable Piggy Back"}, {0x06, "None"},
        {0x07, "LIF Socket"},      {0x08, "Slot 1"},            {0x09, "Slot 2"},
        {0x0A, "370-pin socket"},  {0x0B, "Slot A"},            {0x0C, "Slot M"},
        {0x0D, "Socket 423"},      {0x0E, "Socket A (Socket 462)"}, {0x0F, "Socket 478"},
        {0x10, "Socket 754"},      {0x11, "Socket 940"},        {0x12, "Socket 939"},
        {0x13, "Socket mPGA604"},  {0x14, "Socket LGA771"},     {0x15, "Socket LGA775"},
        {0x16, "Socket S1"},       {0x17, "Socket AM2"},        {0x18, "Socket F (1207)"},
        {0x19, "Socket LGA1366"},  {0x1A, "Socket G34"},        {0x1B, "Socket AM3"},
        {0x1C, "Socket C32"},      {0x1D, "Socket LGA1156"},    {0x1E, "Socket LGA1567"},
        {0x1F, "Socket PGA988A"},  {0x20, "Socket BGA1288"},    {0x21, "Socket rPGA988B"},
        {0x22, "Socket BGA1023"},  {0x23, "Socket BGA1224"},    {0x24, "Socket BGA1155"},
        {0x25, "Socket LGA1356"},  {0x26, "Socket LGA2011"},    {0x27, "Socket FS1"},
        {0x28, "Socket FS2"},      {0x29, "Socket FM1"},        {0x2A, "Socket FM2"},
        {0x2B, "Socket LGA2011-3"}, {0x2C, "Socket LGA1356-3"}, {0x2D, "Socket LGA1150"},
        {0x2E, "Socket BGA1168"},  {0x2F, "Socket BGA1234"},    {0x30, "Socket BGA1364"},
        {0x31, "Socket AM4"},      {0x32, "Socket LGA1151"},    {0x33, "Socket BGA1356"},
        {0x34, "Socket BGA1440"},  {0x35, "Socket BGA1515"},    {0x36, "Socket LGA3647-1"},
        {0x37, "Socket SP3"},      {0x38, "Socket SP3r2"},      {0x39, "Socket LGA2066"},
        {0x3A, "Socket BGA1392"},  {0x3B, "Socket BGA1510"},    {0x3C, "Socket BGA1528"}};
    // Code 0, which LoadProcessor passes for a missing property, is not in the table and gives
    // "Invalid"; 0x32 gives "Socket LGA1151".
    const auto it = table.find(code);
    return it != table.end() ? it->second : "Invalid";
}

std::string ProcessorsInventory::GetCacheLocation(std::int32_t location) {
    const std::map<std::uint8_t, const char*> table{{0, "Internal"}, {1, "External"}, {2, "Reserved"}, {3, "Unknown"}};
    // Only the low byte is looked up: 0x0101 is treated as 1, "External", while -1 becomes 255 and
    // gives "Invalid".
    const auto it = table.find(static_cast<std::uint8_t>(location & 0xFF));
    return it != table.end() ? it->second : "Invalid";
}

// Appends a name for each known bit that is set and ignores other bits. For 0x0C it adds "64-bit
// Capable" and then "Multi-Core"; for 0 it adds nothing.
void ProcessorsInventory::LoadCharacteristics(Common::ProcessorInfo& processor, std::uint32_t bits) {
    for (const auto& [bit, name] : kCharacteristics) {
        if (bits & bit) processor.characteristics.push_back(wxString(name));
    }
}

AlternativeProcessorsInventory::AlternativeProcessorsInventory(
    std::unique_ptr<Common::ICommandLineWrapper> commandLine)
    : _commandLine(std::move(commandLine)) {
    // Tests the member, since the move has already emptied the parameter.
    if (!_commandLine) throw std::logic_error("System cannot be nullptr");
}

std::list<Common::ProcessorInfo> AlternativeProcessorsInventory::GetInfo() {
    LOG_WRN("Windows not implemented");
    return _processors;
}

}  // namespace Orvena::CORE
