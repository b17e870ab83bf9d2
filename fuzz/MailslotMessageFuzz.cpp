// Messages on a mailslot come from any process of the user: each input is one message, sent
// and read back through the calls the mailslot listener uses. Its size must be announced and
// its bytes delivered unchanged; a buffer one byte short must be refused without losing it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Ipc/Mailslot.h"

using namespace Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Orvena::Testing::ScopedPlatformRoot root;
    static const HANDLE slot = CreateMailslotW(L"\\\\.\\mailslot\\fuzz", 0, 0, nullptr);
    if (slot == INVALID_HANDLE_VALUE || size > 60000) return 0;
    if (!WriteMailslotW(L"\\\\.\\mailslot\\fuzz", data, static_cast<DWORD>(size))) return 0;
    DWORD next = 0;
    DWORD count = 0;
    if (!GetMailslotInfo(slot, nullptr, &next, &count, nullptr) || next != size || count == 0) std::abort();
    std::vector<std::uint8_t> buffer(size + 1);
    DWORD read = 0;
    if (size > 0 && ReadMailslot(slot, buffer.data(), static_cast<DWORD>(size - 1), &read, nullptr)) std::abort();
    if (!ReadMailslot(slot, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) || read != size ||
        (size > 0 && std::memcmp(buffer.data(), data, size) != 0)) {
        std::abort();
    }
    return 0;
}
