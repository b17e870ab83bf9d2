#pragma once
// The WebSocket client of the notification channel. It connects to the notification server's
// hub (ws:// or wss://, the server's certificate verified against the agent's trust), speaks the
// JSON hub protocol (the handshake {"protocol":"json","version":1}, every message ended by the
// record separator 0x1E), hands every received hub message to the processor and sends back the
// messages the processor returns, in their order. A lost connection is made again after a
// back-off that grows from 1 s to 60 s, through the platform clock. The hardware hash and the
// agent GUID travel as headers of the upgrade request.
#include <memory>
#include <string>

#include "Platform/AgentCommon/HubRecordSplitter.h"

namespace Orvena::Common::IO {

class IServerMessageProcessor;

class MessageController {
public:
    // `recordSearch` is the search that finds the record separator in what hubs send (a seam for
    // tests; empty: the splitter's own).
    MessageController(const std::string& url, const std::string& hardwareHash, const std::string& agentGuid,
                      std::shared_ptr<IServerMessageProcessor> processor, HubRecordSplitter::Search recordSearch = {});
    // Stops the client.
    ~MessageController();
    MessageController(const MessageController&) = delete;
    MessageController& operator=(const MessageController&) = delete;

    // Starts the client's thread, which connects and keeps the connection; a started client
    // stays as it is.
    void Start();
    // Closes the connection and waits for the client's thread. A message being processed is
    // waited for.
    void Stop();
    // Whether the hub has accepted the handshake on the current connection.
    bool IsWebSocketConnected() const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace Orvena::Common::IO
