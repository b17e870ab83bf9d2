// Sends one status frame to a mailslot of this machine, as the programs a deployment batch file
// starts do:
//
//   sendstatus <mailslot name> <frame type> <status value> [size]
//
// The frame is `size` bytes (default 54), zero but for the type at offset 0 and the status
// value at offset 36, both 32-bit little-endian. The mailslot name is the part after
// "\\.\mailslot\". Exits 0 when the frame was sent, 1 with the Windows error on standard error
// otherwise, 2 for a wrong command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/WideText.h"

namespace {

constexpr std::size_t kStatusValueOffset = 36;
constexpr std::size_t kDefaultFrameSize = 54;

bool ParseNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end != text && *end == '\0';
}

void PutLittleEndian(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4 && offset + i < frame.size(); ++i) {
        frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long type = 0, status = 0, size = kDefaultFrameSize;
    if (argc < 4 || argc > 5 || !ParseNumber(argv[2], type) || !ParseNumber(argv[3], status) ||
        (argc == 5 && !ParseNumber(argv[4], size)) || size > 65536) {
        std::fprintf(stderr, "usage: %s <mailslot name> <frame type> <status value> [size]\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size), 0);
    PutLittleEndian(frame, 0, static_cast<std::uint32_t>(type));
    PutLittleEndian(frame, kStatusValueOffset, static_cast<std::uint32_t>(status));
    const std::wstring name = L"\\\\.\\mailslot\\" + Platform::FromUtf8(argv[1]);
    if (!Platform::WriteMailslotW(name.c_str(), frame.data(), static_cast<Platform::DWORD>(frame.size()))) {
        std::fprintf(stderr, "sendstatus: error %u sending to %s\n", static_cast<unsigned>(Platform::GetLastError()),
                     argv[1]);
        return 1;
    }
    return 0;
}
