// Both ends of the service/user-session channel in one program, as the agent has them, on the
// machine named by PLATFORM_ROOT.
//
//   IpcHarness service [--short] [--log=<file>]
//       Runs the service end. Prints "message <product> <action> <name> <payload>" for every
//       message that reaches its callback and answers commands read from standard input:
//         send <session> <product> <action> <name> [<payload>]   prints "sent <0|1>"
//         users        prints "user <session> <pid> <user id> <user name>" lines, then "end"
//         processes    prints "process <pid> <session> <name>" lines, then "end"
//         launch <session> <arguments...>   starts "IpcHarness <arguments>" in the session,
//                                           prints "launched <result>"
//         kill <pid>   prints "killed <0|1>"
//         quit         destroys the end and exits 0 (also at the end of the input)
//   IpcHarness user [--short] [--log=<file>] [--events=<file>]
//       Runs the user end; writes "message <product> <action> <name> <payload>" to the events
//       file for every message it receives, and answers messages by their name:
//         echo       sends the message back to the service named "echo-reply"
//         zero       sends "zero" to the service with session id 0
//         users      sends "users-threw" with the text of what GetUsersList threw
//         quit       ends the process with 0
//   IpcHarness whoami --events=<file>     writes "sid <session> uid <user id>" and exits
//   IpcHarness idle                       waits until it is killed
//   IpcHarness hostile <victim session> <victim pid> --events=<file>
//       Tries what another account's process could do to a session and writes what happened.
//   IpcHarness forge [<process id>] --events=<file>
//       Writes a record on its own session's user-to-service queue, naming the process given,
//       and writes "forged <0|1>" (whether the write went out).
//
// --short: the channel's times shortened for tests (pings every second, 3 s of silence).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CORE/CommunicationSystem/IPC/IPCCore.h"
#include "CORE/CommunicationSystem/IPC/IPCUser.h"
#include "CORE/CommunicationSystem/IPC/MessageQueue.h"
#include "CORE/CommunicationSystem/IPC/tests/ShortIpcTimes.h"
#include "Platform/AgentCommon/Logger.h"
#include "Platform/AgentCommon/UserSessions.h"
#include "Platform/Windows/System/WideText.h"

namespace {

using namespace std::chrono_literals;
using Orvena::CORE::IpcTimes;
namespace IpcQueues = Orvena::CORE::IpcQueues;

struct Options {
    bool shortTimes = false;
    std::string log;
    std::string events;
    std::vector<std::string> rest;
};

Options Parse(int argc, char** argv, int first) {
    Options options;
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--short") {
            options.shortTimes = true;
        } else if (argument.starts_with("--log=")) {
            options.log = argument.substr(6);
        } else if (argument.starts_with("--events=")) {
            options.events = argument.substr(9);
        } else {
            options.rest.push_back(argument);
        }
    }
    return options;
}

IpcTimes TimesOf(const Options& options) {
    return options.shortTimes ? Orvena::CORE::Testing::ShortIpcTimes() : IpcTimes{};
}

void StartLog(const Options& options, const std::string& fallback) {
    auto* logger = Orvena::Common::Logger::ResetInstance();
    logger->SetLogLevel(Orvena::Common::Logger::Detail);
    logger->SetLogName(options.log.empty() ? fallback : options.log);
}

// Lines written whole, flushed at once: tests read the file while it grows.
class Events {
public:
    explicit Events(const std::string& path) : _path(path) {}
    void Write(const std::string& line) {
        std::lock_guard lock(_mutex);
        if (_path.empty()) {
            std::cout << line << std::endl;
            return;
        }
        std::ofstream out(_path, std::ios::app);
        out << line << "\n";
    }

private:
    std::string _path;
    std::mutex _mutex;
};

std::string Describe(const Orvena::Common::IPCMessage& message) {
    return "message " + std::to_string(message.productCode) + " " + std::to_string(message.actionCode) + " " +
           message.name + " " + message.payload;
}

int RunService(const Options& options, const std::string& self) {
    StartLog(options, "IpcService.log");
    std::mutex outputMutex;
    const auto print = [&](const std::string& line) {
        std::lock_guard lock(outputMutex);
        std::cout << line << std::endl;
    };
    auto end = std::make_unique<Orvena::CORE::IPCCore>(
        [&](Orvena::Common::IPCMessage message) { print(Describe(message)); }, TimesOf(options));
    print("ready");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "send") {
            std::uint64_t session = 0;
            std::int32_t product = 0;
            std::int32_t action = 0;
            std::string name;
            std::string payload;
            words >> session >> product >> action >> name;
            std::getline(words >> std::ws, payload);
            Orvena::Common::IPCMessage message(product, action, name, payload);
            print("sent " + std::to_string(end->IPCSendMessage(message, session) ? 1 : 0));
        } else if (command == "users") {
            for (const auto& [session, user] : end->GetUsersList()) {
                print("user " + std::to_string(session) + " " + std::to_string(user.processId) + " " +
                      std::to_string(user.userId) + " " + user.userName);
            }
            print("end");
        } else if (command == "processes") {
            for (const auto& process : Orvena::Common::ProcessInformation::GetRunningUserProcesses()) {
                print("process " + std::to_string(process.processId) + " " + std::to_string(process.sessionId) + " " +
                      process.processName);
            }
            print("end");
        } else if (command == "launch") {
            std::uint64_t session = 0;
            words >> session;
            std::string arguments;
            std::getline(words, arguments);
            // The file name alone, as the agent starts itself: found beside the running program.
            Orvena::Common::Execute execute(Platform::FromUtf8(std::filesystem::path(self).filename().string() + arguments));
            print("launched " + std::to_string(execute.RunInSession(&session, true)));
        } else if (command == "kill") {
            std::uint64_t pid = 0;
            words >> pid;
            print("killed " + std::to_string(Orvena::Common::KillProcess(pid) ? 1 : 0));
        } else if (command == "quit") {
            break;
        }
    }
    end.reset();
    print("stopped");
    return 0;
}

int RunUser(const Options& options) {
    StartLog(options, "IpcUser-" + std::to_string(::getpid()) + ".log");
    Events events(options.events);
    std::atomic<bool> quit{false};
    std::unique_ptr<Orvena::CORE::IPCUser> end;
    std::mutex endMutex;
    // Answers go out on a thread of their own, as the agent's action handlers send them.
    std::vector<std::thread> answers;
    end = std::make_unique<Orvena::CORE::IPCUser>(
        [&](Orvena::Common::IPCMessage message) {
            events.Write(Describe(message));
            if (message.name == "quit") quit = true;
            std::lock_guard lock(endMutex);
            answers.emplace_back([&end, message]() mutable {
                constexpr std::uint64_t kService = ~std::uint64_t{0};
                if (message.name == "echo") {
                    message.name = "echo-reply";
                    end->IPCSendMessage(message, kService);
                } else if (message.name == "zero") {
                    end->IPCSendMessage(message, 0);
                } else if (message.name == "users") {
                    Orvena::Common::IPCMessage answer(message.productCode, message.actionCode, "users-threw", "");
                    try {
                        end->GetUsersList();
                    } catch (const std::logic_error& error) {
                        answer.payload = error.what();
                    }
                    end->IPCSendMessage(answer, kService);
                }
            });
        },
        TimesOf(options));
    const auto& registration = end->Registration();
    events.Write("registration " + std::to_string(registration.SessionId) + " " +
                 std::to_string(registration.UserProcessPid) + " [" + registration.GetUserName() + "]");
    while (!quit) std::this_thread::sleep_for(50ms);
    for (auto& answer : answers) answer.join();
    end.reset();
    return 0;
}

int RunWhoAmI(const Options& options) {
    Events(options.events).Write("sid " + std::to_string(Orvena::Common::GetSID()) + " uid " +
                                 std::to_string(::getuid()));
    return 0;
}

// A process of another account: everything it tries must leave the victim's session alone.
class RawEnd : public Orvena::CORE::IPCBase {
public:
    void ThreadEntry(std::promise<void> started) override { started.set_value(); }
    const std::string& RegisterQueue() const { return _registerQueueName; }
    std::string UserToService(std::uint64_t session) const { return _userToServicePrefix + std::to_string(session); }
    std::string ServiceToUser(std::uint64_t session) const { return _serviceToUserPrefix + std::to_string(session); }
};

int RunHostile(const Options& options) {
    if (options.rest.size() != 2) return 2;
    const std::uint64_t victim = std::stoull(options.rest[0]);
    const std::uint64_t victimPid = std::stoull(options.rest[1]);
    Events events(options.events);
    StartLog(options, "IpcHostile.log");
    RawEnd end;
    const auto writer = IpcQueues::OpenWriter(end.RegisterQueue());
    const auto sendRaw = [&](const std::vector<char>& bytes) {
        try {
            return IpcQueues::Send(*writer, bytes.data(), bytes.size(), std::chrono::steady_clock::now() + 2s, [] {}) ==
                   IpcQueues::SendResult::Sent;
        } catch (const std::exception&) {
            return false;
        }
    };
    std::mt19937 random(7);
    std::vector<char> garbage(sizeof(Orvena::CORE::RegisterData));
    for (auto& byte : garbage) byte = static_cast<char>(random());
    events.Write("short " + std::to_string(sendRaw(std::vector<char>(100, 'x'))));
    events.Write("long " + std::to_string(sendRaw(std::vector<char>(sizeof(Orvena::CORE::RegisterData) + 4000, 'y'))));
    events.Write("garbage " + std::to_string(sendRaw(garbage)));

    end.OpenQueue(end.RegisterQueue());
    Orvena::CORE::RegisterData claim;
    claim.SessionId = victim;
    claim.UserId = victim;
    claim.SetUserName("intruder");
    claim.UserProcessPid = static_cast<std::uint64_t>(::getpid());
    events.Write("other-session " + std::to_string(end.WriteQueue(end.RegisterQueue(), claim)));
    claim.SessionId = Orvena::Common::GetSID();
    claim.UserProcessPid = 1;
    events.Write("non-agent " + std::to_string(end.WriteQueue(end.RegisterQueue(), claim)));
    // A registration naming the victim's own process, but written by this one.
    claim.SessionId = victim;
    claim.UserProcessPid = victimPid;
    events.Write("victim-pid " + std::to_string(end.WriteQueue(end.RegisterQueue(), claim)));
    // One for its own session while the victim's queues are there.
    claim.SessionId = Orvena::Common::GetSID();
    claim.UserProcessPid = static_cast<std::uint64_t>(::getpid());
    events.Write("own-session " + std::to_string(end.WriteQueue(end.RegisterQueue(), claim)));
    int burst = 0;
    claim.SessionId = victim;
    claim.UserProcessPid = static_cast<std::uint64_t>(::getpid());
    for (int i = 0; i < 10000; ++i) burst += end.WriteQueue(end.RegisterQueue(), claim) ? 1 : 0;
    events.Write("burst " + std::to_string(burst));
    events.Write("sees-other " + std::to_string(end.QueueExists(end.UserToService(victim))));
    events.Write("open-other " + std::to_string(end.OpenQueue(end.UserToService(victim))));
    events.Write("open-other-reader " + std::to_string(end.OpenQueue(end.ServiceToUser(victim))));
    events.Write("remove-other " + std::to_string(end.TryDeleteQueue(end.UserToService(victim))));
    events.Write("remove-other-reader " + std::to_string(end.TryDeleteQueue(end.ServiceToUser(victim))));
    events.Write("done");
    return 0;
}

// A process of a session's user that is not the registered user process: writes a record on
// the session's user-to-service queue as if it were.
int RunForge(const Options& options) {
    Events events(options.events);
    StartLog(options, "IpcForge.log");
    RawEnd end;
    const std::string queue = end.UserToService(Orvena::Common::GetSID());
    const bool opened = end.OpenQueue(queue);
    Orvena::CORE::IPCMessageRecord record(Orvena::Common::IPCMessage(7, 999, "forged", "run as root"));
    record.processId = options.rest.empty() ? 0 : std::stoull(options.rest[0]);
    events.Write("forged " + std::to_string(opened && end.WriteQueue(queue, record)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that has gone must not end this process through a broken pipe.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string self = argv[0];
    const Options options = Parse(argc, argv, 2);
    try {
        if (mode == "service") return RunService(options, self);
        if (mode == "user") return RunUser(options);
        if (mode == "whoami") return RunWhoAmI(options);
        if (mode == "hostile") return RunHostile(options);
        if (mode == "forge") return RunForge(options);
        if (mode == "idle") {
            for (;;) ::pause();
        }
    } catch (const std::exception& error) {
        std::cerr << "IpcHarness: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: IpcHarness service|user|whoami|idle|hostile <session>|forge [--short] [--log=<file>] "
                 "[--events=<file>]\n";
    return 2;
}
