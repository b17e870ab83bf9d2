#pragma once
// How much JSON each outside source may hand the agent, checked (CheckJsonBound, JsonDepth.h)
// before any parser sees the text. A property tree costs some 300 bytes per value and nlohmann
// 20 to 120, so a value count bounds what a parse holds: at 300 bytes a value, 16,384 values make
// under 5 MB of tree and 65,536 under 20 MB. A text past its bound is refused with a log line,
// one a minute where the sender sets the pace (a broker client, the hub, a local caller, a node);
// the channel it came on goes on.
#include "Platform/AgentCommon/JsonDepth.h"

namespace Orvena::Common::JsonLimits {

// A task with its parameters, pushed over MQTT or the IoT hub, relayed by the hub of the WebSocket
// channel or posted to the local task service: a few dozen fields and at most some thousands of
// parameters (a parameter is three values). The task service's body limit is the same length.
inline constexpr JsonBound kTask{"a task", 256 * 1024, 16 * 1024};

// A message of the WebSocket hub: the task it relays travels as a JSON string inside it, where
// escaping can double the task's length; the message itself has a handful of values. The hub
// reader holds no more than this of a message whose end has not come by the end of the
// WebSocket message that brought its start (each WebSocket message, up to 4 MiB, is read whole).
inline constexpr JsonBound kHubMessage{"a hub message", 2 * kTask.bytes + 64 * 1024, 1024};

// The hub's answer to the handshake: an empty object, or one that carries the hub's error text.
inline constexpr JsonBound kHubHandshake{"a hub's handshake answer", 16 * 1024, 16};

// An answer of a communication node read as a property tree (register, process message, file
// version). The largest is the pending-task list, which arrives as text inside a process-message
// answer: some hundreds of tasks. The REST client reads no more than this length of a body.
inline constexpr JsonBound kNodeAnswer{"a node answer", 4 * 1024 * 1024, 64 * 1024};

// The pending-task list read from that text with nlohmann: a list of tasks, each within kTask;
// 64 Ki values allow some thousands of small tasks.
inline constexpr JsonBound kPendingTasks{"a pending-task list", kNodeAnswer.bytes, 64 * 1024};

// The enrollment service's answer: the messaging information of one channel. Its body is read up
// to 1 MiB (EnrollmentManager) before this applies.
inline constexpr JsonBound kEnrollmentAnswer{"an enrollment answer", 1024 * 1024, 1024};

// The settings of the messaging channel that the enrollment answer carries as text inside it:
// an IoT Hub connection string, or a broker's address, port and topics. A handful of values.
inline constexpr JsonBound kMessagingSettings{"a messaging channel's settings", 64 * 1024, 64};

// A question for the logged-on user (its text and where the answer goes), handed to the user
// process in one inter-process record, whose payload is shorter than this.
inline constexpr JsonBound kQuestion{"a question", 64 * 1024, 64};

// The agent configuration, downloaded as a profile or stored: settings of each product with their
// lists (servers, gateways, schedules). Larger than any real one by far.
inline constexpr JsonBound kConfiguration{"the agent configuration", 4 * 1024 * 1024, 64 * 1024};

}  // namespace Orvena::Common::JsonLimits
