/*
 * Exchanges JSON messages with a service manager over a Unix-domain socket and converts the
 * service values used alongside them. AskManager makes a full round trip on a fresh connection:
 * connect, send one request, read one reply, close. The socket type is SOCK_SEQPACKET, which keeps
 * record boundaries, so a message needs no length prefix or delimiter. The remaining functions are
 * stateless conversions between SERVICE_STATUS, GUID or state numbers and their JSON or text
 * forms.
 */
#include "Platform/Windows/Services/ServiceChannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform::Services {
namespace {

// Indexed by the numeric service state, so the order matters: 1 is STOPPED, 4 is RUNNING, 7 is
// PAUSED. Slot 0 doubles as the fallback for numbers out of range.
constexpr std::array<const char*, 8> kStateNames = {"UNKNOWN",          "STOPPED",        "START_PENDING",
                                                    "STOP_PENDING",     "RUNNING",        "CONTINUE_PENDING",
                                                    "PAUSE_PENDING",    "PAUSED"};

}  // namespace

std::filesystem::path ManagerFolder() { return Root() / "services"; }
std::filesystem::path ManagerSocketPath() { return ManagerFolder() / "manager.sock"; }
std::filesystem::path StatusRecordPath() { return ManagerFolder() / "status.jsonl"; }

void CreateManagerFolder() {
    std::filesystem::create_directories(ManagerFolder());
    // The socket's mode is the real gate, but a folder others can enter would let them race
    // the socket's creation.
    ::chmod(ManagerFolder().c_str(), 0700);
}

int ConnectToManager() {
    const std::string path = ManagerSocketPath().string();
    sockaddr_un address{};
    // Using >= keeps one byte for the terminating null, which the memcpy below copies along with
    // the path.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // close() may overwrite errno, so connect's error is saved and restored for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool SendMessage(int fd, const nlohmann::json& message) {
    const std::string text = message.dump();
    if (text.size() > kMaxMessageSize) return false;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE that could
        // end the process.
        sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

std::optional<nlohmann::json> ReceiveMessage(int fd) {
    // recv drops whatever part of a record doesn't fit. The spare byte exposes that: a record of
    // kMaxMessageSize + 1 or more yields a count above the limit and is rejected, while one of
    // exactly kMaxMessageSize passes.
    std::vector<char> buffer(kMaxMessageSize + 1);
    ssize_t received;
    do {
        received = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0 || static_cast<std::size_t>(received) > kMaxMessageSize) return std::nullopt;
    // The final false disables parse exceptions; malformed text gives a discarded value instead.
    auto message = nlohmann::json::parse(buffer.begin(), buffer.begin() + received, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    return message;
}

nlohmann::json AskManager(const nlohmann::json& request) {
    const nlohmann::json unavailable{{"error", RPC_S_SERVER_UNAVAILABLE_CODE}};
    const int fd = ConnectToManager();
    if (fd < 0) return unavailable;
    std::optional<nlohmann::json> answer;
    if (SendMessage(fd, request)) answer = ReceiveMessage(fd);
    ::close(fd);
    // A reply lacking "error" counts as no reply, so callers can rely on that key being present.
    return answer && answer->contains("error") ? *answer : unavailable;
}

nlohmann::json ToJson(const SERVICE_STATUS& status) {
    return {{"type", status.dwServiceType},       {"state", status.dwCurrentState},
            {"accepted", status.dwControlsAccepted}, {"win32", status.dwWin32ExitCode},
            {"specific", status.dwServiceSpecificExitCode}, {"checkpoint", status.dwCheckPoint},
            {"waitHint", status.dwWaitHint}};
}

SERVICE_STATUS StatusFromJson(const nlohmann::json& json) {
    const auto field = [&json](const char* name) { return json.value(name, DWORD{0}); };
    // Initialisation is positional, so these must stay in the struct's member order. Absent keys
    // become 0.
    return SERVICE_STATUS{field("type"),     field("state"),      field("accepted"), field("win32"),
                          field("specific"), field("checkpoint"), field("waitHint")};
}

std::string GuidToText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<GUID> GuidFromText(const std::string& text) {
    GUID guid;
    // %X writes a whole unsigned int, so the narrower GUID fields are scanned into these first.
    unsigned int d2 = 0, d3 = 0, d4[8] = {};
    int consumed = 0;
    // Field widths are only maxima, hence the length checks. %n isn't counted among the 11
    // conversions, and consumed stays 0 if the closing brace doesn't match.
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}%n", &guid.Data1, &d2, &d3, &d4[0], &d4[1],
                    &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7], &consumed) != 11 ||
        consumed != 38) {
        return std::nullopt;
    }
    guid.Data2 = static_cast<std::uint16_t>(d2);
    guid.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(d4[i]);
    return guid;
}

const char* StateName(DWORD state) { return state < kStateNames.size() ? kStateNames[state] : kStateNames[0]; }

std::optional<DWORD> StateFromName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Starts at 1 so that "UNKNOWN" is not accepted as a state; "running" is uppercased and
    // returns 4.
    for (DWORD state = 1; state < kStateNames.size(); ++state) {
        if (upper == kStateNames[state]) return state;
    }
    return std::nullopt;
}

}  // namespace Platform::Services
