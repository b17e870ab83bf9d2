/*
 * Answers a firmware table request with a header followed by the raw SMBIOS table. The bytes come
 * from a fixture file if one exists, else from the kernel's exported entry point and table, whose
 * version fields are turned into the header. Nothing is cached: each call for the supported
 * provider reads the files again, so a size query and the fetch after it are two separate reads.
 * Load errors travel as error codes and become the thread's last error only in the public
 * function.
 */
#include "Platform/Windows/System/FirmwareTable.h"

#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WinError.h"

namespace Platform {
namespace {

constexpr const char* kKernelTables = "/sys/firmware/dmi/tables";
// Entry points are 31 bytes (SMBIOS 2), 24 bytes (SMBIOS 3) or 15 bytes (legacy DMI); the
// table itself cannot pass the 32-bit length of the header.
constexpr std::size_t kMaxEntryPoint = 64;

// Guards the folder override below; an empty path there means the default kernel folder.
std::mutex g_folderMutex;
std::filesystem::path g_kernelFolder;

std::filesystem::path KernelFolder() {
    std::lock_guard lock(g_folderMutex);
    return g_kernelFolder.empty() ? std::filesystem::path(kKernelTables) : g_kernelFolder;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

BYTE At(const std::string& bytes, std::size_t offset) { return static_cast<BYTE>(bytes[offset]); }

// The header Windows would give for the kernel's entry point, or nothing when the entry
// point is none of the known kinds.
std::optional<RawSmbiosHeader> HeaderFromEntryPoint(const std::string& entry) {
    RawSmbiosHeader header{};
    // The size check comes first because the fixed offsets read below are not bounds-checked.
    if (entry.size() >= 0x18 && entry.compare(0, 5, "_SM3_") == 0) {
        header.majorVersion = At(entry, 0x07);
        header.minorVersion = At(entry, 0x08);
        header.dmiRevision = At(entry, 0x09);
        return header;
    }
    // 0x1F bytes are required because the revision is the last of them, at offset 0x1E.
    if (entry.size() >= 0x1F && entry.compare(0, 4, "_SM_") == 0) {
        header.majorVersion = At(entry, 0x06);
        header.minorVersion = At(entry, 0x07);
        header.dmiRevision = At(entry, 0x1E);
        return header;
    }
    if (entry.size() >= 0x0F && entry.compare(0, 5, "_DMI_") == 0) {
        // One byte holds both numbers, major in the high half: 0x27 gives major 2 and minor 7,
        // while the revision keeps the whole 0x27.
        const BYTE bcd = At(entry, 0x0E);
        header.majorVersion = static_cast<BYTE>(bcd >> 4);
        header.minorVersion = static_cast<BYTE>(bcd & 0x0F);
        header.dmiRevision = bcd;
        return header;
    }
    return std::nullopt;
}

// The SMBIOS table in the Windows layout, or the error the call reports.
std::expected<std::string, LONG> LoadSmbios() {
    std::error_code ec;
    const auto fixture = SmbiosFixturePath();
    // An error while checking counts as no fixture. Once the fixture exists, though, a bad one
    // fails the call instead of falling back to the kernel's tables.
    if (std::filesystem::exists(fixture, ec)) {
        auto bytes = ReadWhole(fixture);
        if (!bytes || bytes->size() < sizeof(RawSmbiosHeader)) return std::unexpected(ERROR_INVALID_DATA);
        RawSmbiosHeader header;
        std::memcpy(&header, bytes->data(), sizeof header);
        // The size check above keeps this subtraction from wrapping around.
        if (header.length > bytes->size() - sizeof header) return std::unexpected(ERROR_INVALID_DATA);
        // Bytes beyond the length the header declares are dropped, so the result is exactly header
        // plus table.
        bytes->resize(sizeof header + header.length);
        return *bytes;
    }
    const auto folder = KernelFolder();
    auto entry = ReadWhole(folder / "smbios_entry_point");
    auto table = ReadWhole(folder / "DMI");
    if (!entry || !table) return std::unexpected(ERROR_NOT_FOUND);
    // Leaving room for the header keeps the combined size within 32 bits, so the casts to DWORD
    // here and to UINT in the caller lose nothing.
    if (entry->size() > kMaxEntryPoint || table->size() > 0xFFFFFFFFu - sizeof(RawSmbiosHeader)) {
        return std::unexpected(ERROR_INVALID_DATA);
    }
    auto header = HeaderFromEntryPoint(*entry);
    if (!header) return std::unexpected(ERROR_INVALID_DATA);
    header->length = static_cast<DWORD>(table->size());
    std::string out(reinterpret_cast<const char*>(&*header), sizeof *header);
    out += *table;
    return out;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD /*tableId*/, void* buffer, DWORD bufferSize) {
    if (provider != kFirmwareProviderRsmb) {
        SetLastError(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
        return 0;
    }
    auto table = LoadSmbios();
    if (!table) {
        SetLastError(static_cast<std::uint32_t>(table.error()));
        return 0;
    }
    const auto size = static_cast<UINT>(table->size());
    // A null buffer is a plain size query and leaves the last error alone; a short buffer gets the
    // same return value but also sets the error. Nothing is copied in either case, so callers must
    // compare the result with their buffer size.
    if (buffer == nullptr || bufferSize < size) {
        if (buffer != nullptr) SetLastError(static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER));
        return size;
    }
    std::memcpy(buffer, table->data(), table->size());
    return size;
}

std::filesystem::path SmbiosFixturePath() { return Root() / "firmware" / "smbios.bin"; }

void SetSmbiosKernelTablesFolder(std::filesystem::path folder) {
    std::lock_guard lock(g_folderMutex);
    g_kernelFolder = std::move(folder);
}

}  // namespace Platform
