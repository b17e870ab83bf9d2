#pragma once
// What the service manager, its service processes and its clients share: where the manager
// listens, and the messages on its connections (one JSON object per packet of a
// SOCK_SEQPACKET Unix socket, so a message always arrives whole).
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Windows/Services/ServiceControl.h"

namespace Platform::Services {

// The environment variable through which the manager hands a started service process its
// one-time token. The dispatcher removes it, so the service's own children never see it.
inline constexpr const char* kServiceTokenVariable = "ORV_SERVICE_TOKEN";

// <root>/services: the manager's folder (0700), with its socket (0600), its lock and the
// record of every status report.
std::filesystem::path ManagerFolder();
std::filesystem::path ManagerSocketPath();
std::filesystem::path StatusRecordPath();

// Creates the manager's folder with mode 0700 (and tightens an existing one).
void CreateManagerFolder();

// Connects to the manager's socket; -1 (errno set) when no manager listens.
int ConnectToManager();

// Sends one message; false when the peer has gone.
bool SendMessage(int fd, const nlohmann::json& message);
// Receives one message; nothing when the peer has gone or sent something that is no object.
std::optional<nlohmann::json> ReceiveMessage(int fd);

// Sends one request to the manager and returns its answer, an object with "error" (a Windows
// code) and the request's own fields. {"error": 1722} when no manager listens or it went away
// without an answer.
nlohmann::json AskManager(const nlohmann::json& request);
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE_CODE = 1722;

// The largest message: a start with its parameters, a control with its event record.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

// SERVICE_STATUS to and from its message form.
nlohmann::json ToJson(const SERVICE_STATUS& status);
SERVICE_STATUS StatusFromJson(const nlohmann::json& json);

// A GUID in its registry form, "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", and back.
std::string GuidToText(const GUID& guid);
std::optional<GUID> GuidFromText(const std::string& text);

// "RUNNING" for 4 and so on; "UNKNOWN" for other values.
const char* StateName(DWORD state);
// 4 for "RUNNING" (any case); nothing for other texts.
std::optional<DWORD> StateFromName(const std::string& name);

}  // namespace Platform::Services
