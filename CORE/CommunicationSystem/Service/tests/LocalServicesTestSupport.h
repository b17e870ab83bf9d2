/*
 * Gives tests in-memory versions of the core interfaces, so that services can run without a real
 * agent behind them. A test builds CoreObjects and passes its members on; a service finds a module
 * through the validator, asks it for an action by code, and hands that action to the action
 * system, which calls the action's function on the calling thread. The action code alone decides
 * which canned answer comes back. The action system and the identification guard their records
 * with a mutex, since a service may call them from its own threads while the test reads them. The
 * validator's module map has no lock, so fill it before other threads use it.
 */
#pragma once
// Stand-ins for the core objects the local services use: an action system that runs actions
// at once and counts them, modules with a sample action, a module validator and an
// identification system whose GUID a test sets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <wx/string.h>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "CORE/ModuleSystem/IModuleValidator.h"
#include "Platform/AgentCommon/WxTextConversions.h"

namespace Orvena::CORE::Testing {

// Answers with a names row and one row of every value type.
constexpr std::uint32_t kSampleRowsAction = 700;
// Answers with a text: the task fails with it.
constexpr std::uint32_t kFailingAction = 701;
// Answers with one value of 30,000 characters: its answer needs several WebSocket parts.
constexpr std::uint32_t kLargeAction = 702;
// Answers with the names of its wide-text parameters, then a row of their values.
constexpr std::uint32_t kEchoAction = 703;

class FakeActionSystem : public Common::IActionSystem {
public:
    std::uint32_t AddScheduledAction(const Common::Schedule&) override {
        // Shared with RunActionAsync, so this counter mixes scheduled and asynchronous requests.
        // Neither kind is executed or added to the list of run actions.
        ++scheduled;
        return 1;
    }
    bool DeleteScheduledAction(std::uint32_t) override { return true; }
    Common::ActionResponse RunAction(const Common::ModuleAction& action) override {
        {
            // The lock covers only the recording and is released before the function is called.
            // The mutex is not recursive, so an action that called RunCount or ran another action
            // would otherwise deadlock. Recording first also means that RunCount includes actions
            // still in progress.
            std::lock_guard lock(mutex);
            ran.push_back(action);
        }
        // Calling an empty std::function would throw, so an action without one yields a default
        // response, though it has already been counted.
        if (!action.function) return {};
        return action.function();
    }
    void RunActionAsync(const Common::ModuleAction&) override { ++scheduled; }
    bool LoadSchedulesInScheduler(Common::ActionResolver) override { return true; }

    std::size_t RunCount() {
        std::lock_guard lock(mutex);
        return ran.size();
    }
    Common::ModuleAction LastRun() {
        std::lock_guard lock(mutex);
        // Needs at least one recorded action, because back() on an empty vector is undefined;
        // check RunCount first.
        return ran.back();
    }

    // Guards the list below. A test that reads the list directly must hold it too, while the
    // atomic counter needs no lock.
    std::mutex mutex;
    std::vector<Common::ModuleAction> ran;
    std::atomic<int> scheduled{0};
};

inline Common::ActionResponse SampleRows() {
    Common::ActionResponse response;
    response.hasColumnNames = 1;
    Common::ActionResponse::Row names;
    // These eleven names pair by position with the eleven values below, so a type added to one row
    // must be added at the same place in the other.
    for (const char* name : {"bool", "uint32", "uint64", "int32", "int64", "float", "double", "wide", "configuration",
                             "narrow", "time"}) {
        names.emplace_back(wxString(name));
    }
    response.results.push_back(names);
    // The explicit types choose which alternative of the value type is stored: a plain 7 would be
    // an int, not the unsigned 32-bit value that the "uint32" column promises.
    response.results.push_back({true, std::uint32_t{7}, std::uint64_t{8}, std::int32_t{-5}, std::int64_t{-6}, 1.5f, 2.25,
                                wxString("wide"), Common::AgentConfigurationInfo(), std::string("narrow"),
                                Common::TimePoint(Common::Ticks(1))});
    return response;
}

class SampleModule : public Common::IModule {
public:
    explicit SampleModule(ProductCodes code) : _code(code) {}
    // Picks the function by code. For a code that matches none of the branches, the action is
    // still returned with its parameters and code, but no function is assigned here.
    Common::ModuleAction GetAction(std::uint32_t actionCode, const Common::ActionParameters& parameters) override {
        Common::ModuleAction action(parameters);
        action.actionCode = actionCode;
        if (actionCode == kSampleRowsAction) action.function = [] { return SampleRows(); };
        if (actionCode == kEchoAction) {
            // Captures the parameters by value, because the action may run after the caller's
            // reference has gone.
            action.function = [parameters] {
                Common::ActionResponse response;
                response.hasColumnNames = 1;
                Common::ActionResponse::Row names;
                Common::ActionResponse::Row values;
                for (const auto& [name, value] : parameters) {
                    // Values of other types are skipped along with their names, which keeps the
                    // two rows aligned: a wide text "a" = "x" and a number "b" = 7 give the names
                    // row [a] and the values row [x].
                    if (const auto* text = boost::get<wxString>(&value)) {
                        names.emplace_back(Common::WxStringFromStdString(name));
                        values.emplace_back(*text);
                    }
                }
                response.results.push_back(std::move(names));
                response.results.push_back(std::move(values));
                return response;
            };
        }
        if (actionCode == kLargeAction) {
            action.function = [] {
                Common::ActionResponse response;
                response.results.push_back({std::string(30000, 'x')});
                // A short row after the large one shows whether the answer is still read correctly
                // past the long value.
                response.results.push_back({std::string("second row")});
                return response;
            };
        }
        if (actionCode == kFailingAction) {
            action.function = [] {
                Common::ActionResponse response;
                // Only the message is set and no rows are added; the text is what marks the
                // failure.
                response.message = std::string("the sample action failed");
                return response;
            };
        }
        return action;
    }
    std::vector<std::string> GetOutputExtensionFiles() override { return {}; }
    ProductCodes GetProductCode() override { return _code; }

private:
    ProductCodes _code;
};

class FakeModuleValidator : public IModuleValidator {
public:
    std::weak_ptr<Common::IModule> GetValidModule(std::int32_t productCode) override {
        const auto found = modules.find(productCode);
        // The caller gets a weak pointer, so the map stays the owner: erasing an entry expires
        // pointers already given out unless something else holds the module. An unknown code gives
        // an empty pointer.
        return found == modules.end() ? std::weak_ptr<Common::IModule>() : found->second;
    }
    std::weak_ptr<Common::IModule> GetLoadedModule(std::int32_t productCode) override { return GetValidModule(productCode); }
    bool IsConfigured(std::int32_t productCode) override { return modules.count(productCode) != 0; }
    bool IsLoaded(std::int32_t productCode) override { return modules.count(productCode) != 0; }
    std::vector<std::weak_ptr<Common::IModule>> GetValidModules() override {
        std::vector<std::weak_ptr<Common::IModule>> all;
        for (const auto& [code, module] : modules) all.push_back(module);
        return all;
    }
    void SetConfiguredModules(const std::vector<std::uint32_t>&) override {}

    std::map<std::int32_t, std::shared_ptr<Common::IModule>> modules;
};

class SettableIdentification final : public Common::IIdentificationSystem {
public:
    std::string GetHwHash() override { return "0123456789abcdef0123456789abcdef"; }
    Common::FirstInventoryInfo GetFirstInventory() override { return {}; }
    std::shared_ptr<Common::SmBios> GetSmBios() override { return nullptr; }
    // The read of the stored GUID, which may wait (as the registry's can): SlowReads makes it.
    std::string GetGuid() override {
        // The delay is copied under the lock, but the sleep happens without it, so that SetGuid
        // and GetGuidWithoutWaiting are not held up by a slow read. The GUID is fetched after the
        // sleep: one set during the wait is the one returned. The read is counted when it starts,
        // not when it ends.
        std::chrono::milliseconds delay{};
        {
            std::lock_guard lock(_mutex);
            delay = _readDelay;
            ++_reads;
        }
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(_mutex);
        return _guid;
    }
    std::optional<std::string> GetGuidWithoutWaiting() override {
        std::lock_guard lock(_mutex);
        // Only SetGuid makes the copy available again after DropCopy; a finished GetGuid does not.
        if (!_copied) return std::nullopt;
        return _guid;
    }
    std::string GetToken() override { return {}; }
    bool GetRegisterStatus() override { return true; }
    std::optional<std::chrono::system_clock::time_point> GetLastRegisterTime() override { return std::nullopt; }

    void SetGuid(std::string guid) {
        std::lock_guard lock(_mutex);
        _guid = std::move(guid);
        _copied = true;
    }
    // As the identity is before its first read of the GUID has ended.
    void DropCopy() {
        std::lock_guard lock(_mutex);
        _copied = false;
    }
    void SlowReads(std::chrono::milliseconds delay) {
        std::lock_guard lock(_mutex);
        _readDelay = delay;
    }
    std::size_t Reads() {
        std::lock_guard lock(_mutex);
        return _reads;
    }

private:
    std::mutex _mutex;
    std::string _guid = "3f2c9a4e-1b7d-4c8e-9a6f-2d5e8b1c7a90";
    bool _copied = true;
    std::chrono::milliseconds _readDelay{};
    std::size_t _reads = 0;
};

// Whether something accepts connections on the loopback port.
inline bool Listening(std::uint16_t port) {
    // Port 0 means "any port" when binding and is never a port to connect to, so it counts as not
    // listening.
    if (port == 0) return false;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This is a real connection, closed at once, so the server under test may see a client that
    // sends nothing. If no socket could be created, connect fails on the invalid descriptor and
    // the answer is false.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The core objects the services are given, alive for the test.
struct CoreObjects {
    std::shared_ptr<FakeActionSystem> actionSystem = std::make_shared<FakeActionSystem>();
    std::shared_ptr<FakeModuleValidator> moduleValidator = std::make_shared<FakeModuleValidator>();
    std::shared_ptr<SampleModule> coreModule = std::make_shared<SampleModule>(ProductCodes::Core);
    std::shared_ptr<SettableIdentification> identification = std::make_shared<SettableIdentification>();

    // Members are initialised before this body runs, so the validator already exists. Only the
    // module with code 1 is registered; coreModule is a separate object that the validator does
    // not hold.
    CoreObjects() { moduleValidator->modules[1] = std::make_shared<SampleModule>(static_cast<ProductCodes>(1)); }
};

}  // namespace Orvena::CORE::Testing
