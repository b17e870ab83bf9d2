/*
 * The client holds the events still to come and the journal holds what has happened, each behind
 * its own mutex, because a test queues and reads on one thread while the client under test may
 * work on another. DoWork takes the queue out under its lock and then runs the callbacks with no
 * lock held, so they may take time or reach back into Queue. Entries go into the journal in the
 * order of the calls.
 */
#pragma once
// A scriptable device client: a test queues connection statuses and messages, the next work
// call delivers them through the callbacks, and an abandoned message is delivered again by the
// work call after. Every call is written to a journal that outlives the client.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "CORE/CommunicationSystem/Client/AZUREIOT/IotHubDeviceClient.h"

namespace Orvena::CORE::Testing {

struct DeviceJournal {
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    std::size_t Count(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void Add(std::string call) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<IotHubMessageDisposition> Dispositions() {
        std::lock_guard<std::mutex> guard(mutex);
        return dispositions;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    // Has no accessor: read it once the setup calls are over, since SetOption may write to it till
    // then.
    std::map<std::string, IotHubDeviceClient::OptionValue> options;
    std::vector<IotHubMessageDisposition> dispositions;
};

class FakeDeviceClient final : public IotHubDeviceClient {
public:
    using Event = std::variant<std::pair<IotHubConnectionStatus, IotHubConnectionStatusReason>, IotHubMessage>;

    explicit FakeDeviceClient(std::shared_ptr<DeviceJournal> journal) : _journal(std::move(journal)) {}
    ~FakeDeviceClient() override { _journal->Add("Destroy"); }

    void Queue(Event event) {
        std::lock_guard<std::mutex> guard(_mutex);
        _events.push_back(std::move(event));
    }
    // Turns true as soon as DoWork has taken the events, possibly before their callbacks have run;
    // it does not mean that they are dealt with.
    bool Idle() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _events.empty();
    }

    bool SetOption(const std::string& name, const OptionValue& value) override {
        // Locks once for both fields and writes to `calls` directly: Add would lock the same
        // non-recursive mutex again.
        std::lock_guard<std::mutex> guard(_journal->mutex);
        _journal->options[name] = value;
        _journal->calls.push_back("SetOption " + name);
        return true;
    }
    bool SetRetryPolicy(IotHubRetryPolicy, std::uint32_t seconds) override {
        _journal->Add("SetRetryPolicy " + std::to_string(seconds));
        return true;
    }
    bool SetMessageCallback(MessageCallback callback) override {
        _journal->Add("SetMessageCallback");
        _message = std::move(callback);
        return true;
    }
    bool SetConnectionStatusCallback(ConnectionStatusCallback callback) override {
        _journal->Add("SetConnectionStatusCallback");
        _status = std::move(callback);
        return true;
    }
    void DoWork() override {
        _journal->Add("DoWork");
        std::deque<Event> events;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            events.swap(_events);
        }
        for (auto& event : events) {
            if (auto* status = std::get_if<0>(&event)) {
                if (_status) _status(status->first, status->second);
                continue;
            }
            const auto& message = std::get<IotHubMessage>(event);
            // Without a message callback the message counts as abandoned and so stays in the queue
            // for a later call.
            const auto disposition = _message ? _message(message) : IotHubMessageDisposition::Abandoned;
            {
                std::lock_guard<std::mutex> guard(_journal->mutex);
                _journal->dispositions.push_back(disposition);
            }
            // Goes into _events, not into the deque being walked, so a message abandoned each time
            // still lets this call end. Queue takes _mutex, which must be free here.
            if (disposition == IotHubMessageDisposition::Abandoned) Queue(message);
        }
    }

private:
    std::shared_ptr<DeviceJournal> _journal;
    std::mutex _mutex;
    std::deque<Event> _events;
    MessageCallback _message;
    ConnectionStatusCallback _status;
};

}  // namespace Orvena::CORE::Testing
