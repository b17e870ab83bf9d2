// A deployer core library as the orchestrator loads one: the export "CreateDeployer" and one
// object answering IDeployer and, as configured, IDeployer2, IDeployer3 and
// IDeployerDownloadInformation, each operation at its position. Records are read and written
// by their byte offsets on this 64-bit platform (the contract's 32-bit layout with 8-byte
// addresses).
//
// Configured by <root>/outside/KVDeployerCore.dll.json:
//   "interfaces": ["IDeployer2", "IDeployer3", "IDeployerDownloadInformation"]  answered besides IDeployer
//   "create": hr of CreateDeployer (0); "createNoObject": true answers 0 without an object
//   "tracingResult": hr of InitializeTracing (0)
//   "results": {"<operation>": hr}  (0 for every other operation)
//   "unresolved": [{"patchId": "<guid>", "regionId": n}], "unresolvedCount": count reported
//       (default the list's length), "unresolvedNull": true answers a null array
//   "suggestedNames": {"<guid>,<region>": "name" | null}  (default "<guid>_<region>.msp")
//   "downloads": [{"patchId", "url", "fileName", "value64", "value32", "flag", "languageId"}]
//   "cookedResult", "resultCode": the deploy and uninstall result
//   "patchResults": {"<guid>": {"cookedResult", "resultCode"}}  a patch's own result in their place
//   "deployNeedsVendorFile": true  Deploy answers 0x80070002 when the vendor file is missing
// Every call, Release and the library's unload are logged with position, decoded arguments
// and record bytes in hex.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Outside/FakeSupport/OutsideFake.h"
#ifdef ORV_DEPLOYER_CORE_VERSION_NOTE
#include "Platform/Windows/Process/VersionNote.h"
ORV_VERSION_NOTE(7, 3, 120, 4);
#endif

namespace {

using nlohmann::json;
using HRESULT = std::int32_t;
using Orvena::Outside::ToHex;
using Orvena::Outside::Utf8FromUtf16;

constexpr HRESULT kOk = 0;
// HRESULT is a signed 32-bit number, so a code with the top bit set turns negative: 0x80004002
// becomes -2147467262. The tests for hr >= 0 below rely on that, and the log shows codes as these
// negative numbers.
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);

struct Guid {
    unsigned char bytes[16];
};

// By-value records, as bytes of their size.
struct SpecifierBytes {
    // The size is part of the calling contract: the record is passed by value, so caller and
    // callee must agree on exactly 20 bytes.
    unsigned char b[20];
};
struct OptionsV1Bytes {
    // One byte at 0, a 32-bit number at 4, eight flag bytes at 8 and a pointer at 16 make 24
    // bytes. Options() reads the same flags and pointer from a 16-byte record without the first
    // eight bytes.
    unsigned char b[24];
};

// Sizes and offsets with 8-byte addresses.
constexpr std::size_t kSpecifierSize = 20;
constexpr std::size_t kOptionsSize = 16;
constexpr std::size_t kNameBytes = 512;
// 512 bytes of name, then two pairs of a 32-bit count, four bytes of padding and an 8-byte
// pointer: 512 + 16 + 16 = 544.
constexpr std::size_t kManifestSize = 544;
// The longer manifest adds one more count and pointer pair for the groups, at 544 and 552.
constexpr std::size_t kManifest2Size = 560;
// A 512-byte name, a count at 512 and a pointer at 520.
constexpr std::size_t kInstanceSize = 528;
// A 20-byte specifier, the member count at 20 right behind it, and the pointer at 24.
constexpr std::size_t kGroupSize = 32;
// A 20-byte specifier, two 512-byte names at 20 and 532, a 32-bit number at 1044 and a 64-bit one
// at 1048.
constexpr std::size_t kPatchWithFileSize = 1056;
constexpr std::size_t kDownloadSize = 56;
// The shorter record ends where the longer one has its language id, at offset 48.
constexpr std::size_t kDownloadV1Size = 48;

// Copies the bytes out instead of casting the pointer, so a field may lie at any alignment. T must
// be trivially copyable, and the record must be readable for offset plus the size of T; nothing
// here checks that or a null record.
template <class T>
T At(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
    return value;
}

// The width written is that of T, so callers name the type where the value's own type could differ
// from the field's. A plain int put into a one-byte field would overwrite the three bytes after
// it.
template <class T>
void Put(void* record, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

// The first three fields are little-endian numbers and the last eight bytes stand in order, so 29
// F9 E0 C4 at the start prints as c4e0f929. The text is lower case without braces, and
// configuration keys that hold a GUID must be written the same way to be found.
std::string GuidText(const void* bytes) {
    const auto d1 = At<std::uint32_t>(bytes, 0);
    const auto d2 = At<std::uint16_t>(bytes, 4);
    const auto d3 = At<std::uint16_t>(bytes, 6);
    const auto* d4 = static_cast<const unsigned char*>(bytes) + 8;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, d4[0], d4[1], d4[2],
                  d4[3], d4[4], d4[5], d4[6], d4[7]);
    return text;
}

// The inverse of GuidText; it accepts both letter cases but no braces. Scanning stops at the first
// mismatch and the fields not reached keep their zeros, so an entry without a patchId yields 16
// zero bytes.
void ParseGuid(const std::string& text, void* out) {
    unsigned d1 = 0, d2 = 0, d3 = 0, d4[8] = {};
    std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2], &d4[3],
                &d4[4], &d4[5], &d4[6], &d4[7]);
    Put<std::uint32_t>(out, 0, d1);
    Put<std::uint16_t>(out, 4, static_cast<std::uint16_t>(d2));
    Put<std::uint16_t>(out, 6, static_cast<std::uint16_t>(d3));
    for (int i = 0; i < 8; ++i) Put<std::uint8_t>(out, 8 + i, static_cast<std::uint8_t>(d4[i]));
}

std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        // The lead byte tells how many bytes follow, and the mask below keeps its payload bits.
        // For E2 82 AC, extra is 2, the mask 0x0F leaves 2, and two steps of six bits give 0x82
        // and then 0x20AC.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        // The test against the text's size keeps a sequence cut off at the end from being read
        // beyond it.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += 1 + extra;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need two units. U+1F600 leaves 0xF600 here, whose upper ten
            // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A drive path of the emulated machine as this machine's path below the platform root
// ("C:\\a\\b" is <root>/drive_c/a/b); other paths as they are.
std::filesystem::path HostPath(const std::string& windowsPath) {
    if (windowsPath.size() < 2 || windowsPath[1] != ':') return windowsPath;
    // What remains after the drive usually starts with a separator. The leading slashes have to
    // go, because joining an absolute path with operator/ would discard the folder on its left.
    std::string rest = windowsPath.substr(2);
    for (char& c : rest) c = c == '\\' ? '/' : c;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // Lower case makes "C:" and "c:" the same drive_c folder. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windowsPath[0])));
    return Orvena::Outside::OutsideFolder().parent_path() / (std::string("drive_") + drive) / rest;
}

json Specifier(const void* record) {
    // The region is a 16-bit number at 16; bytes 18 and 19 belong to no decoded field and show
    // only in the hex.
    return {{"patchId", GuidText(record)}, {"regionId", At<std::uint16_t>(record, 16)}, {"hex", ToHex(record, kSpecifierSize)}};
}

// Eight single bytes, logged as numbers and not as true or false, so a value other than 0 or 1
// stays visible.
json Flags(const void* flags) {
    json list = json::array();
    for (int i = 0; i < 8; ++i) list.push_back(At<std::uint8_t>(flags, i));
    return list;
}

json Options(const void* record) {  // by address
    return {{"flags", Flags(record)}, {"flagsHex", ToHex(record, 8)},
            {"additionalMsiOptions", Utf8FromUtf16(At<const char16_t*>(record, 8))}};
}

// The "zero" key does more than log a field: OptionsOnly takes its presence as the sign that the
// options came by value. Keep it here and out of Options().
json OptionsV1(const OptionsV1Bytes& record) {
    return {{"zero", At<std::uint8_t>(record.b, 0)}, {"zero32", At<std::uint32_t>(record.b, 4)}, {"flags", Flags(record.b + 8)},
            {"flagsHex", ToHex(record.b + 8, 8)}, {"additionalMsiOptions", Utf8FromUtf16(At<const char16_t*>(record.b, 16))}};
}

// Decodes a fixed field of 256 UTF-16 units and reports how it was filled as well as its text.
json Name(const void* field) {
    const auto* units = static_cast<const char16_t*>(field);
    // The whole field is copied before the terminator is looked for, so a field without one ends
    // at 256 units instead of running into the next field.
    std::u16string text(units, units + 256);
    const bool terminated = text.find(u'\0') != std::u16string::npos;
    text = text.substr(0, text.find(u'\0'));
    // Counts leftovers behind the terminator. For "ab" the terminator is unit 2 and counting
    // starts at unit 3; a field without a terminator has 256 units of text, so the loop does not
    // run and the count is 0.
    std::size_t tailNonZero = 0;
    for (std::size_t i = text.size() + 1; i < 256; ++i) tailNonZero += units[i] != 0;
    return {{"text", Utf8FromUtf16(text.c_str())}, {"units", text.size()}, {"terminated", terminated}, {"tailNonZero", tailNonZero}};
}

json PatchWithFile(const void* record) {
    return {{"patchId", GuidText(record)},
            {"regionId", At<std::uint16_t>(record, 16)},
            {"instanceName", Name(static_cast<const unsigned char*>(record) + 20)},
            {"fileNameOverride", Name(static_cast<const unsigned char*>(record) + 532)},
            {"zero", At<std::uint32_t>(record, 1044)},
            {"statusId", At<std::int64_t>(record, 1048)},
            {"hex", ToHex(record, kPatchWithFileSize)}};
}

json SpecifierArray(const void* first, std::uint32_t count) {
    json list = json::array();
    // The specifiers lie back to back, 20 bytes apart. With a count of 0 the pointer is not
    // touched, so it may be null.
    for (std::uint32_t i = 0; i < count; ++i) list.push_back(Specifier(static_cast<const unsigned char*>(first) + i * kSpecifierSize));
    return list;
}

// The arrays' positions are logged as indexes into the storage they share (counted from the
// lowest of them), so a test sees the order the client laid them out in.
json Manifest(const void* record, bool second) {
    const auto patchCount = At<std::uint32_t>(record, 512);
    const auto* patches = At<const unsigned char*>(record, 520);
    const auto instanceCount = At<std::uint32_t>(record, 528);
    const auto* instances = At<const unsigned char*>(record, 536);
    // The shorter manifest ends at byte 544, so the group fields may be read only when the caller
    // says the record is the longer one. Otherwise the groups count as none.
    const auto groupCount = second ? At<std::uint32_t>(record, 544) : 0u;
    const auto* groups = second ? At<const unsigned char*>(record, 552) : nullptr;

    // First pass: find the lowest address among the patch, instance and group arrays, which then
    // serves as index 0 of the shared storage.
    const unsigned char* lowest = patchCount ? patches : nullptr;
    const auto consider = [&lowest](const unsigned char* start, std::uint32_t count) {
        // An empty array is left out, since its pointer may be null or point anywhere and would
        // spoil the base for the others.
        if (count && (lowest == nullptr || start < lowest)) lowest = start;
    };
    for (std::uint32_t i = 0; i < instanceCount; ++i) {
        consider(At<const unsigned char*>(instances + i * kInstanceSize, 520), At<std::uint32_t>(instances + i * kInstanceSize, 512));
    }
    for (std::uint32_t i = 0; i < groupCount; ++i) {
        consider(At<const unsigned char*>(groups + i * kGroupSize, 24), At<std::uint32_t>(groups + i * kGroupSize, 20));
    }
    // Turns an address into a count of specifiers from the base. With the manifest's patches
    // lowest and an instance's array 40 bytes behind them, the instance gets 40 / 20 = 2. An empty
    // array gets -1, which also covers the case where all are empty and there is no base.
    const auto indexOf = [&lowest](const unsigned char* p, std::uint32_t count) {
        return count == 0 ? -1L : static_cast<long>((p - lowest) / static_cast<long>(kSpecifierSize));
    };

    json instanceList = json::array();
    for (std::uint32_t i = 0; i < instanceCount; ++i) {
        const unsigned char* instance = instances + i * kInstanceSize;
        const auto* first = At<const unsigned char*>(instance, 520);
        const auto count = At<std::uint32_t>(instance, 512);
        instanceList.push_back({{"name", Name(instance)}, {"patches", SpecifierArray(first, count)}, {"index", indexOf(first, count)},
                                {"hex", ToHex(instance, kInstanceSize)}});
    }
    // The hex length follows the form of the manifest, 544 or 560 bytes, so the shorter record is
    // not read past its end.
    json manifest{{"machineName", Name(record)},         {"patchCount", patchCount},
                  {"patches", SpecifierArray(patches, patchCount)}, {"patchesIndex", indexOf(patches, patchCount)},
                  {"instanceCount", instanceCount},       {"instances", instanceList},
                  {"instancesNull", instances == nullptr}, {"hex", ToHex(record, second ? kManifest2Size : kManifestSize)}};
    if (second) {
        json groupList = json::array();
        for (std::uint32_t i = 0; i < groupCount; ++i) {
            // A group begins with the specifier of its own patch; the member count comes directly
            // after it at 20 and the member pointer at 24.
            const unsigned char* group = groups + i * kGroupSize;
            const auto* first = At<const unsigned char*>(group, 24);
            const auto count = At<std::uint32_t>(group, 20);
            groupList.push_back({{"groupPatch", Specifier(group)}, {"memberCount", count},
                                 {"members", SpecifierArray(first, count)}, {"index", indexOf(first, count)}});
        }
        manifest["groupCount"] = groupCount;
        manifest["groups"] = groupList;
        manifest["groupsNull"] = groups == nullptr;
    }
    return manifest;
}

// Built on first use and shared by CreateDeployer and the objects, so their calls go through one
// writer. The function's own address is passed because it lies inside this library.
Orvena::Outside::COutsideFake& Fake() {
    static Orvena::Outside::COutsideFake fake(Orvena::Outside::COutsideFake::FileNameOf(reinterpret_cast<const void*>(&Fake)));
    return fake;
}

// Raised by Deployer's constructor and lowered by its destructor, then logged at unload: a number
// above 0 there means a client still held references.
int g_alive = 0;

// The contract's interfaces, declared here from their positions.
#define ORV_UNUSED_SLOT(n) \
    virtual HRESULT Unused##n() { return kNotImplemented; }

// Positions 0 to 2 of each interface. The order of declaration is the order in the virtual table,
// so it must not change. There is no virtual destructor, because that would add entries to the
// table and shift the positions behind it.
class IUnknownSlots {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
};

// The number beside a method is its index in the virtual table, and a client calls by that index.
// Adding, removing or reordering a line moves the methods after it, so an operation without an
// implementation keeps its place as an unused slot.
class IDeployerSlots : public IUnknownSlots {
public:
    // A filler answers kNotImplemented and writes nothing to the log.
    ORV_UNUSED_SLOT(3)
    virtual HRESULT GetSuggestedV1(SpecifierBytes patch, const char16_t** name) = 0;  // 4
    ORV_UNUSED_SLOT(5)
    ORV_UNUSED_SLOT(6)
    ORV_UNUSED_SLOT(7)
    ORV_UNUSED_SLOT(8)
    virtual HRESULT InitializeV1(const char16_t* path, const void* streams, const void* manifest, const Guid* id,  // 9
                                 void** unresolved, std::uint32_t* count) = 0;
    virtual HRESULT InitializeTracingV1(const char16_t* path, std::uint32_t zero) = 0;  // 10
    ORV_UNUSED_SLOT(11)
    virtual HRESULT PreV1(OptionsV1Bytes options) = 0;   // 12
    virtual HRESULT PostV1(OptionsV1Bytes options) = 0;  // 13
    ORV_UNUSED_SLOT(14)
    virtual HRESULT UninstallV1(SpecifierBytes patch, const char16_t* empty, OptionsV1Bytes options, void* result) = 0;  // 15
    virtual HRESULT DownloadV1(void** records, std::uint32_t* count) = 0;                                            // 16
    // The word override is special only after a declarator, so it can serve as a parameter name
    // here.
    virtual HRESULT DeployV1(SpecifierBytes patch, const char16_t* override, const char16_t* folder,                 // 17
                             OptionsV1Bytes options, void* result) = 0;
    virtual HRESULT DeployToInstanceV1(const char16_t* instance, SpecifierBytes patch, const char16_t* override,  // 18
                                       const char16_t* folder, OptionsV1Bytes options, void* result) = 0;
};

// The by-address forms. Positions do not carry over from IDeployer: Deploy and DeployToInstance
// are at 5 and 6 here but at 17 and 18 there. The table ends at 15 and its slot 9 is a filler, so
// Initialize has to be called through IDeployer or IDeployer3.
class IDeployer2Slots : public IUnknownSlots {
public:
    ORV_UNUSED_SLOT(3)
    virtual HRESULT GetSuggested2(const void* patch, const char16_t** name) = 0;  // 4
    virtual HRESULT Deploy2(const void* patch, const char16_t* override, const char16_t* folder, const void* options,  // 5
                            void* result) = 0;
    virtual HRESULT DeployToInstance2(const char16_t* instance, const void* patch, const char16_t* override,  // 6
                                      const char16_t* folder, const void* options, void* result) = 0;
    ORV_UNUSED_SLOT(7)
    ORV_UNUSED_SLOT(8)
    ORV_UNUSED_SLOT(9)
    virtual HRESULT InitializeTracing2(const char16_t* path) = 0;  // 10
    ORV_UNUSED_SLOT(11)
    virtual HRESULT Pre2(const void* options) = 0;   // 12
    virtual HRESULT Post2(const void* options) = 0;  // 13
    ORV_UNUSED_SLOT(14)
    virtual HRESULT Uninstall2(const void* patch, const void* options, void* result) = 0;  // 15
};

// Only 17 and 18 do work here, and they mean something else than in IDeployer, where 17 and 18 are
// Deploy and DeployToInstance.
class IDeployer3Slots : public IUnknownSlots {
public:
    ORV_UNUSED_SLOT(3)
    ORV_UNUSED_SLOT(4)
    ORV_UNUSED_SLOT(5)
    ORV_UNUSED_SLOT(6)
    ORV_UNUSED_SLOT(7)
    ORV_UNUSED_SLOT(8)
    ORV_UNUSED_SLOT(9)
    ORV_UNUSED_SLOT(10)
    ORV_UNUSED_SLOT(11)
    ORV_UNUSED_SLOT(12)
    ORV_UNUSED_SLOT(13)
    ORV_UNUSED_SLOT(14)
    ORV_UNUSED_SLOT(15)
    ORV_UNUSED_SLOT(16)
    virtual HRESULT Checkpoint3(const void* update, const void* const* entries, std::uint32_t count,  // 17
                                const char16_t* folder, const void* options, void* result) = 0;
    virtual HRESULT Initialize3(const char16_t* path, const void* streams, const void* manifest, const Guid* id,  // 18
                                void** unresolved, std::uint32_t* count) = 0;
};

// The operation has the same position as DownloadV1 in IDeployer, but its records are 56 bytes
// long instead of 48, so a client must step through them by the size of the interface it asked.
class IDownloadSlots : public IUnknownSlots {
public:
    ORV_UNUSED_SLOT(3)
    ORV_UNUSED_SLOT(4)
    ORV_UNUSED_SLOT(5)
    ORV_UNUSED_SLOT(6)
    ORV_UNUSED_SLOT(7)
    ORV_UNUSED_SLOT(8)
    ORV_UNUSED_SLOT(9)
    ORV_UNUSED_SLOT(10)
    ORV_UNUSED_SLOT(11)
    ORV_UNUSED_SLOT(12)
    ORV_UNUSED_SLOT(13)
    ORV_UNUSED_SLOT(14)
    ORV_UNUSED_SLOT(15)
    virtual HRESULT DownloadInformation(void** records, std::uint32_t* count) = 0;  // 16
};

// 00000000-0000-0000-C000-000000000046, the well-known id of IUnknown.
constexpr Guid kIUnknown{{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {C4E0F929-1D76-4368-A7F1-A61329B953C8} and the others, in their byte form.
constexpr Guid kIDeployer{{0x29, 0xF9, 0xE0, 0xC4, 0x76, 0x1D, 0x68, 0x43, 0xA7, 0xF1, 0xA6, 0x13, 0x29, 0xB9, 0x53, 0xC8}};
constexpr Guid kIDeployer2{{0xE9, 0xC1, 0x5A, 0xBC, 0xD0, 0xCB, 0xBF, 0x4D, 0xBD, 0xDF, 0x3B, 0xA5, 0xDC, 0x5A, 0x69, 0x86}};
constexpr Guid kIDeployer3{{0xB8, 0x10, 0x7A, 0xE3, 0x20, 0xAB, 0x55, 0x4A, 0xA4, 0x15, 0xC7, 0x4E, 0x7C, 0x98, 0x07, 0x5D}};
constexpr Guid kIDownload{{0x63, 0xC0, 0x17, 0x10, 0xD2, 0x31, 0x56, 0x4D, 0x89, 0xAD, 0xCD, 0x81, 0x5D, 0xAF, 0x6B, 0x20}};

bool Same(const Guid& a, const Guid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// Names are compared exactly, including case. Without an "interfaces" list nothing matches, and
// the object answers only IUnknown and IDeployer.
bool Answers(const json& configuration, const char* name) {
    for (const auto& item : configuration.value("interfaces", json::array())) {
        if (item == name) return true;
    }
    return false;
}

// One object with four virtual tables, one per base, over a single reference count and a single
// set of buffers. The public methods only gather their arguments; the private helpers do the
// decoding, answering and logging for the by-value and by-address forms alike. An operation runs
// from Line(), which loads the configuration, through its own fields to Log(), which writes the
// line.
class Deployer final : public IDeployerSlots, public IDeployer2Slots, public IDeployer3Slots, public IDownloadSlots {
public:
    Deployer() { ++g_alive; }

    HRESULT QueryInterface(const Guid& iid, void** object) override {
        // Returns before anything is logged, as there is nowhere to put an answer.
        if (object == nullptr) return kPointer;
        const json configuration = Fake().Configuration();
        *object = nullptr;
        // The casts matter: each base has its own address inside the object, and storing plain
        // this in a void pointer could hand out the wrong table. IUnknown and IDeployer share one
        // pointer, so asking for IUnknown gives the same identity through whichever interface it
        // is asked.
        if (Same(iid, kIUnknown) || Same(iid, kIDeployer)) {
            *object = static_cast<IDeployerSlots*>(this);
        } else if (Same(iid, kIDeployer2) && Answers(configuration, "IDeployer2")) {
            *object = static_cast<IDeployer2Slots*>(this);
        } else if (Same(iid, kIDeployer3) && Answers(configuration, "IDeployer3")) {
            *object = static_cast<IDeployer3Slots*>(this);
        } else if (Same(iid, kIDownload) && Answers(configuration, "IDeployerDownloadInformation")) {
            *object = static_cast<IDownloadSlots*>(this);
        }
        // Logged before the refusal below, so a client's probing for an interface that is not
        // configured shows up too.
        Fake().LogCall({{"position", 0}, {"operation", "QueryInterface"}, {"iid", GuidText(iid.bytes)}, {"answered", *object != nullptr}});
        if (*object == nullptr) return kNoInterface;
        // The new pointer is a reference of its own, which the client gives back with Release. A
        // refused request leaves the count alone.
        ++m_references;
        return kOk;
    }
    std::uint32_t AddRef() override { return ++m_references; }
    std::uint32_t Release() override {
        // The count is kept in a local because the members are gone after delete. The log line
        // comes first for the last release as well.
        const std::uint32_t left = --m_references;
        Fake().LogCall({{"position", 2}, {"operation", "Release"}, {"references", left}});
        if (left == 0) delete this;
        return left;
    }

    // IDeployer, by value.
    HRESULT GetSuggestedV1(SpecifierBytes patch, const char16_t** name) override {
        return Suggest("IDeployer", 4, "value", patch.b, name);
    }
    HRESULT InitializeV1(const char16_t* path, const void* streams, const void* manifest, const Guid* id, void** unresolved,
                         std::uint32_t* count) override {
        return Initialize("IDeployer", 9, path, streams, manifest, false, id, unresolved, count);
    }
    // The extra number is passed on as JSON. InitializeTracing2 has no such argument and passes
    // null, which makes Tracing leave the key out.
    HRESULT InitializeTracingV1(const char16_t* path, std::uint32_t zero) override {
        return Tracing("IDeployer", 10, path, json(zero));
    }
    HRESULT PreV1(OptionsV1Bytes options) override { return OptionsOnly("IDeployer", 12, "ProcessPreDeployOptions", OptionsV1(options)); }
    HRESULT PostV1(OptionsV1Bytes options) override { return OptionsOnly("IDeployer", 13, "ProcessPostDeployOptions", OptionsV1(options)); }
    HRESULT UninstallV1(SpecifierBytes patch, const char16_t* empty, OptionsV1Bytes options, void* result) override {
        json line = Line("IDeployer", 15, "UninstallPatch", "value");
        line["patch"] = Specifier(patch.b);
        line["empty"] = Utf8FromUtf16(empty);
        // Logged apart from the text, so that a null pointer and an empty string can be told from
        // each other.
        line["emptyNull"] = empty == nullptr;
        line["options"] = OptionsV1(options);
        // Finish looks up a patch's own result by line["patch"], so that entry must be set before
        // this call.
        return Finish(line, "UninstallPatch", result);
    }
    HRESULT DownloadV1(void** records, std::uint32_t* count) override {
        return Downloads("IDeployer", 16, false, records, count);
    }
    HRESULT DeployV1(SpecifierBytes patch, const char16_t* override, const char16_t* folder, OptionsV1Bytes options,
                     void* result) override {
        // No instance is passed, so the line has no "instance" key; apart from that both deploy
        // operations take the same path.
        json line = Line("IDeployer", 17, "Deploy", "value");
        return DeployCommon(line, nullptr, patch.b, override, folder, OptionsV1(options), result);
    }
    HRESULT DeployToInstanceV1(const char16_t* instance, SpecifierBytes patch, const char16_t* override,
                               const char16_t* folder, OptionsV1Bytes options, void* result) override {
        json line = Line("IDeployer", 18, "DeployToInstance", "value");
        return DeployCommon(line, instance, patch.b, override, folder, OptionsV1(options), result);
    }

    // IDeployer2, by address.
    HRESULT GetSuggested2(const void* patch, const char16_t** name) override {
        return Suggest("IDeployer2", 4, "address", patch, name);
    }
    HRESULT Deploy2(const void* patch, const char16_t* override, const char16_t* folder, const void* options,
                    void* result) override {
        json line = Line("IDeployer2", 5, "Deploy", "address");
        return DeployCommon(line, nullptr, patch, override, folder, Options(options), result);
    }
    HRESULT DeployToInstance2(const char16_t* instance, const void* patch, const char16_t* override, const char16_t* folder,
                              const void* options, void* result) override {
        json line = Line("IDeployer2", 6, "DeployToInstance", "address");
        return DeployCommon(line, instance, patch, override, folder, Options(options), result);
    }
    HRESULT InitializeTracing2(const char16_t* path) override { return Tracing("IDeployer2", 10, path, nullptr); }
    HRESULT Pre2(const void* options) override { return OptionsOnly("IDeployer2", 12, "ProcessPreDeployOptions", Options(options)); }
    HRESULT Post2(const void* options) override { return OptionsOnly("IDeployer2", 13, "ProcessPostDeployOptions", Options(options)); }
    HRESULT Uninstall2(const void* patch, const void* options, void* result) override {
        json line = Line("IDeployer2", 15, "UninstallPatch", "address");
        line["patch"] = Specifier(patch);
        line["options"] = Options(options);
        return Finish(line, "UninstallPatch", result);
    }

    // IDeployer3.
    HRESULT Checkpoint3(const void* update, const void* const* entries, std::uint32_t count, const char16_t* folder,
                        const void* options, void* result) override {
        json line = Line("IDeployer3", 17, "DeployCheckpointUpdate", "address");
        line["update"] = PatchWithFile(update);
        json list = json::array();
        for (std::uint32_t i = 0; i < count; ++i) {
            // entries points to one pointer, which leads to records lying back to back; it is not
            // a list of pointers. The third record starts 2 * 1056 = 2112 bytes behind *entries.
            // With a count of 0 entries is not read.
            list.push_back(PatchWithFile(static_cast<const unsigned char*>(*entries) + i * kPatchWithFileSize));
        }
        line["entries"] = list;
        line["count"] = count;
        line["folder"] = Utf8FromUtf16(folder);
        line["options"] = Options(options);
        // The line has "update" but no "patch", so "patchResults" does not apply here and the
        // general cookedResult and resultCode are answered.
        return Finish(line, "DeployCheckpointUpdate", result);
    }
    HRESULT Initialize3(const char16_t* path, const void* streams, const void* manifest, const Guid* id, void** unresolved,
                        std::uint32_t* count) override {
        return Initialize("IDeployer3", 18, path, streams, manifest, true, id, unresolved, count);
    }

    // IDeployerDownloadInformation.
    HRESULT DownloadInformation(void** records, std::uint32_t* count) override {
        return Downloads("IDeployerDownloadInformation", 16, true, records, count);
    }

private:
    // Private, so that Release is the only way for clients and CreateDeployer to end an object.
    ~Deployer() { --g_alive; }

    // Must come first in an operation: ResultOf, SuggestedName and Finish read the configuration
    // stored here. The call number is also taken now, although the line is written only at the end
    // by Log.
    json Line(const char* interface, int position, const char* operation, const char* form) {
        m_configuration = Fake().Configuration();
        return {{"call", Fake().NextCallNumber()}, {"interface", interface}, {"position", position},
                {"operation", operation}, {"form", form}};
    }

    HRESULT ResultOf(const std::string& operation) const {
        // A missing "results" object or a missing operation gives 0, so a configuration has to
        // name only the operations that differ.
        return m_configuration.value("results", json::object()).value(operation, 0);
    }

    HRESULT Log(json& line, HRESULT hr) {
        line["hr"] = hr;
        Fake().LogCall(line);
        return hr;
    }

    // Ends the deploy and uninstall operations by filling the caller's result record and logging
    // the line.
    HRESULT Finish(json& line, const std::string& operation, void* result) {
        HRESULT hr = ResultOf(operation);
        // On a failure code the record stays as the caller left it and the line gets no "result".
        if (hr >= 0 && result != nullptr) {
            json answer = m_configuration;
            // A patch's own entry replaces the general answer as a whole, not field by field. If
            // it holds only resultCode 5, cookedResult is 0 even when the general one is 2.
            const json patchResults = m_configuration.value("patchResults", json::object());
            if (line.contains("patch") && patchResults.contains(line["patch"]["patchId"].get<std::string>()))
                answer = patchResults[line["patch"]["patchId"].get<std::string>()];
            // One byte at 0 and a 32-bit number at 4. Bytes 1 to 3 are not written, so the hex
            // logged below shows there what the caller had in them.
            Put<std::uint8_t>(result, 0, answer.value("cookedResult", std::uint8_t{0}));
            Put<std::uint32_t>(result, 4, answer.value("resultCode", std::uint32_t{0}));
            line["result"] = ToHex(result, 8);
        }
        return Log(line, hr);
    }

    HRESULT DeployCommon(json& line, const char16_t* instance, const void* patch, const char16_t* override,
                         const char16_t* folder, json options, void* result) {
        if (instance != nullptr) line["instance"] = Utf8FromUtf16(instance);
        line["patch"] = Specifier(patch);
        line["override"] = Utf8FromUtf16(override);
        line["overrideNull"] = override == nullptr;
        line["folder"] = Utf8FromUtf16(folder);
        line["options"] = std::move(options);
        // Optional check that the client really put the file in place: the override name counts if
        // given, otherwise the name Suggest would have offered.
        if (m_configuration.value("deployNeedsVendorFile", false)) {
            const std::string name = override != nullptr ? Utf8FromUtf16(override) : SuggestedName(patch);
            const auto file = HostPath(Utf8FromUtf16(folder)) / name;
            // Leaves through Log and not Finish, so the result record is untouched and an hr
            // configured for the operation is not used.
            if (!std::filesystem::exists(file)) return Log(line, kFileNotFound);
        }
        // The operation's name comes from the line, so Deploy and DeployToInstance can have
        // different entries in "results".
        return Finish(line, line["operation"].get<std::string>(), result);
    }

    // The key joins GUID and region with a comma, while the default name joins them with an
    // underscore: region 2 is looked up as "<guid>,2" and becomes "<guid>_2.msp". A configured
    // null comes back as an empty string, which is why Suggest tests for null itself.
    std::string SuggestedName(const void* patch) const {
        const std::string key = GuidText(patch) + "," + std::to_string(At<std::uint16_t>(patch, 16));
        const json names = m_configuration.value("suggestedNames", json::object());
        if (names.contains(key)) return names[key].is_null() ? std::string() : names[key].get<std::string>();
        return GuidText(patch) + "_" + std::to_string(At<std::uint16_t>(patch, 16)) + ".msp";
    }

    HRESULT Suggest(const char* interface, int position, const char* form, const void* patch, const char16_t** name) {
        json line = Line(interface, position, "GetSuggestedVendorPatchFileName", form);
        line["patch"] = Specifier(patch);
        const HRESULT hr = ResultOf("GetSuggestedVendorPatchFileName");
        // With a failure code *name is not written at all.
        if (hr >= 0) {
            const std::string key = GuidText(patch) + "," + std::to_string(At<std::uint16_t>(patch, 16));
            const json names = m_configuration.value("suggestedNames", json::object());
            if (names.contains(key) && names[key].is_null()) {
                *name = nullptr;
            } else {
                // The text is added to m_texts and stays there until the object ends, so names
                // handed out by earlier calls remain readable.
                m_texts.push_back(Utf16(SuggestedName(patch)));
                *name = m_texts.back().c_str();
            }
        }
        return Log(line, hr);
    }

    HRESULT Initialize(const char* interface, int position, const char16_t* path, const void* streams, const void* manifest,
                       bool second, const Guid* id, void** unresolved, std::uint32_t* count) {
        json line = Line(interface, position, "Initialize", "address");
        line["packagePath"] = Utf8FromUtf16(path);
        // The stream record has its count at 0 and its pointer at 8. The streams, manifest, id and
        // both out pointers are read without a null test, so the client must supply them all.
        line["streamCount"] = At<std::uint32_t>(streams, 0);
        line["streamsNull"] = At<const void*>(streams, 8) == nullptr;
        line["manifest"] = Manifest(manifest, second);
        line["deploymentId"] = GuidText(id->bytes);
        // Notes what the client had in its out variables; this has to happen before they are
        // overwritten below.
        line["outStart"] = {{"null", *unresolved == nullptr}, {"count", *count}};
        const HRESULT hr = ResultOf("Initialize");
        if (hr >= 0) {
            const json list = m_configuration.value("unresolved", json::array());
            // Replaces the list of an earlier Initialize, so the pointer that call gave out must
            // no longer be used. Filling with zeros also settles bytes 18 and 19, which the loop
            // does not write.
            m_unresolved.assign(list.size() * kSpecifierSize, 0);
            for (std::size_t i = 0; i < list.size(); ++i) {
                ParseGuid(list[i].value("patchId", std::string()), m_unresolved.data() + i * kSpecifierSize);
                // The count reported afterwards is configured separately from the list: with two
                // entries and an unresolvedCount of 5, the client is told 5 while the array holds
                // two records.
                Put<std::uint16_t>(m_unresolved.data() + i * kSpecifierSize, 16, list[i].value("regionId", std::uint16_t{0}));
            }
            *unresolved = m_configuration.value("unresolvedNull", false) || m_unresolved.empty() ? nullptr : m_unresolved.data();
            *count = m_configuration.value("unresolvedCount", static_cast<std::uint32_t>(list.size()));
        }
        return Log(line, hr);
    }

    HRESULT Tracing(const char* interface, int position, const char16_t* path, json zero) {
        json line = Line(interface, position, "InitializeTracing", "address");
        line["path"] = Utf8FromUtf16(path);
        if (!zero.is_null()) line["zero"] = zero;
        // Appends, so repeated calls add lines to the same file. The temporary stream closes at
        // the end of the statement, before the call is logged. If the file cannot be opened, for
        // instance because its folder is missing, nothing is written and the answer stays the
        // same.
        std::ofstream(HostPath(Utf8FromUtf16(path)), std::ios::app) << "KVDeployerCore tracing started\n";
        // The result comes from "tracingResult"; an InitializeTracing entry under "results" has no
        // effect.
        return Log(line, m_configuration.value("tracingResult", 0));
    }

    HRESULT OptionsOnly(const char* interface, int position, const char* operation, json options) {
        // The form is read from the options and so must be determined before they are moved into
        // the line.
        json line = Line(interface, position, operation, options.contains("zero") ? "value" : "address");
        line["options"] = std::move(options);
        return Log(line, ResultOf(operation));
    }

    HRESULT Downloads(const char* interface, int position, bool withLanguage, void** records, std::uint32_t* count) {
        json line = Line(interface, position, "GetDownloadInformation", "address");
        const HRESULT hr = ResultOf("GetDownloadInformation");
        if (hr >= 0) {
            const json list = m_configuration.value("downloads", json::array());
            // The interface decides the distance between records: the second one starts at 56 with
            // the language id and at 48 without it.
            const std::size_t size = withLanguage ? kDownloadSize : kDownloadV1Size;
            // Sized in full before the loop, so the buffer does not move while it is filled and
            // the address given out at the end fits the records. Bytes without a field, such as 45
            // to 47, stay zero.
            m_downloads.assign(list.size() * size, 0);
            for (std::size_t i = 0; i < list.size(); ++i) {
                unsigned char* record = m_downloads.data() + i * size;
                m_texts.push_back(Utf16(list[i].value("url", std::string())));
                const char16_t* url = m_texts.back().c_str();
                m_texts.push_back(Utf16(list[i].value("fileName", std::string())));
                const char16_t* fileName = m_texts.back().c_str();
                ParseGuid(list[i].value("patchId", std::string()), record);
                // Only the address goes into the record; the text itself lives in m_texts, so the
                // record is of use no longer than the object.
                Put(record, 16, url);
                Put(record, 24, fileName);
                Put<std::int64_t>(record, 32, list[i].value("value64", std::int64_t{0}));
                Put<std::uint32_t>(record, 40, list[i].value("value32", std::uint32_t{0}));
                Put<std::uint8_t>(record, 44, list[i].value("flag", false) ? 1 : 0);
                // Offset 48 is already outside the shorter record, so writing it there would hit
                // the next record or run past the buffer.
                if (withLanguage) Put<std::uint32_t>(record, 48, list[i].value("languageId", std::uint32_t{0}));
            }
            *records = m_downloads.empty() ? nullptr : m_downloads.data();
            *count = static_cast<std::uint32_t>(list.size());
            line["count"] = *count;
        }
        return Log(line, hr);
    }

    // Starts at 1 for the pointer CreateDeployer hands out, which is why no AddRef is called
    // there.
    std::uint32_t m_references = 1;
    // The configuration as of the latest Line() call; QueryInterface fetches its own copy and
    // leaves this one alone.
    json m_configuration;
    // What the out pointers point to stays here for the object's life: the client copies it.
    std::vector<unsigned char> m_unresolved;
    // Shared by both download operations, so a successful call through either interface replaces
    // the records the other gave out.
    std::vector<unsigned char> m_downloads;
    // A deque keeps its elements in place when one is added at the end. A vector would move them
    // as it grows, and a short string keeps its characters inside itself, so pointers already
    // handed out would break.
    std::deque<std::u16string> m_texts;  // the addresses handed out must stay valid
};

// Its own writer: the shared one may already be destroyed while the library unloads.
__attribute__((destructor)) void LogUnload() {
    Orvena::Outside::COutsideFake(Orvena::Outside::COutsideFake::FileNameOf(reinterpret_cast<const void*>(&LogUnload)))
        .LogCall({{"operation", "Unload"}, {"alive", g_alive}});
}

}  // namespace

#ifdef ORV_DEPLOYER_CORE_SUPPORT
extern "C" int OrvenaDeployerCoreSupport();
#endif

// C linkage and default visibility keep the plain name "CreateDeployer" findable for a loader,
// even if the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) HRESULT CreateDeployer(const Guid* iid, void** deployer) {
    const json configuration = Fake().Configuration();
    const HRESULT created = configuration.value("create", 0);
    // The hr logged is the configured one. The answers kPointer and kNoInterface are decided only
    // after the line is written, so they do not appear in it.
    json call = {{"operation", "CreateDeployer"}, {"iid", iid != nullptr ? GuidText(iid->bytes) : std::string()}, {"hr", created}};
#ifdef ORV_DEPLOYER_CORE_SUPPORT
    call["support"] = OrvenaDeployerCoreSupport();
#endif
    Fake().LogCall(call);
    if (deployer == nullptr) return kPointer;
    *deployer = nullptr;
    // Any configured code other than 0 is returned as it is and no object is made. With
    // createNoObject the caller gets 0 together with a null pointer, so a client must test both.
    if (created != 0 || configuration.value("createNoObject", false)) return created;
    // Only the IDeployer id is accepted here; the other interfaces, IUnknown included, are reached
    // through QueryInterface on the object.
    if (iid == nullptr || !Same(*iid, kIDeployer)) return kNoInterface;
    *deployer = static_cast<IDeployerSlots*>(new Deployer());
    return kOk;
}
