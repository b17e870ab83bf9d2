/*
 * Checks that a separately built module library and its host can share records whose members live
 * in the host. Three tests load the library, look up its C functions by name and pass them
 * host-made objects; a returned 0 means success, and other numbers identify the check in the
 * module that failed. Two more tests read symbol tables with nm, showing that the module leaves
 * those members undefined and that the agent executable exports them. The library has to stay
 * loaded for as long as an object holds a function made inside it, so it is the first local in the
 * tests that load it.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <memory>

#include "Base/Common/ActionSystem/IActionSystem.h"
#include "Base/Common/ActionSystem/ModuleAction.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "Platform/AgentCommon/FileWatcher.h"
#include "Platform/AgentCommon/Http/HttpConnectionState.h"
#include "Platform/TestSupport/TestSupport.h"

namespace Orvena::Common::Testing {
namespace {

using Orvena::Testing::RunProcess;

// Owns the loaded library for one scope. Locals are destroyed in reverse order, so objects
// declared after it are gone before dlclose unmaps the module's code.
struct ModuleLibrary {
    // RTLD_NOW resolves all symbols during the load, so a member the host does not export makes
    // dlopen fail here and not at a later call. RTLD_LOCAL keeps the module's symbols out of the
    // lookup for libraries loaded afterwards.
    ModuleLibrary() : handle(dlopen(ORV_RECORDS_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~ModuleLibrary() {
        // The handle is null when the load failed, and the tests then stop at their first ASSERT.
        if (handle != nullptr) dlclose(handle);
    }
    // Takes a function type, not a pointer type, and returns null when the name is not found. The
    // exported names are C names without type information, so nothing checks the signature: it
    // must be kept in step with the module's declaration by hand.
    template <typename Function>
    Function* Find(const char* name) const {
        return reinterpret_cast<Function*>(dlsym(handle, name));
    }
    void* handle;
};

// Must hold the same names, types and values that CheckParameters builds in the module, or that
// check returns 2. The module inserts "message" first and parses the count from " 12 ", so
// equality must depend neither on the order of insertion nor on how a value was set.
ActionParameters HostParameters() {
    ActionParameters parameters;
    parameters.SetValue("ParameterRequestId", std::uint32_t{7});
    parameters.SetValue("message", wxString(L"Hello"));
    parameters.SetValue("count", std::int32_t{12});
    return parameters;
}

TEST(RecordsExportTest, AModuleBuiltOnTheHeadersUsesTheHostsMembers) {
    const ModuleLibrary module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto* check = module.Find<int(const ActionParameters*, const ModuleDependencies*)>("RecordsModuleCheck");
    ASSERT_NE(check, nullptr);

    AgentConfigurationInfo configuration;
    configuration.profileId = 42;
    // The module appends an address to its own copy of this configuration and expects the two to
    // differ afterwards.
    configuration.communications.serverAddresses = {"https://node-a"};
    const ModuleDependencies dependencies({}, configuration, {}, {}, {}, {}, CodeModes::User);
    const ActionParameters parameters = HostParameters();
    // Results 1 to 6 come from the parameter checks, 10 to 14 from the action checks and 20 to 25
    // from the dependency checks. The module stops at the first failure.
    EXPECT_EQ(check(&parameters, &dependencies), 0);
}

TEST(RecordsExportTest, AnActionMadeInTheModuleRunsAndDiesInTheHost) {
    const ModuleLibrary module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto* make = module.Find<ModuleAction*(std::uint32_t)>("RecordsModuleMakeAction");
    ASSERT_NE(make, nullptr);
    // The action is allocated with new inside the module and deleted here by the host, so both
    // sides have to agree on its layout, destructor and heap.
    std::unique_ptr<ModuleAction> action(make(505));
    ASSERT_TRUE(action->function);
    const ModuleAction copy(*action);
    // The original is destroyed before the copy's function runs, so the 505 captured in the module
    // must have been copied along with it. The function's code still lies in the module, which
    // stays loaded until the test ends.
    action.reset();
    const ActionResponse response = copy.function();
    // An ASSERT, because the next line indexes the first row.
    ASSERT_EQ(response.results.size(), 1u);
    EXPECT_EQ(boost::get<std::uint32_t>(response.results[0][0]), 505u);
    EXPECT_TRUE(copy.parameters.Exist("message"));
}

TEST(RecordsExportTest, AModuleCopiesFileWatchersAndMovesHttpConnectionsWithTheHostsMembers) {
    const ModuleLibrary module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto* copyWatcher = module.Find<int(const FileWatcher*, FileWatcher*)>("RecordsModuleCopyWatcher");
    auto* moveConnection = module.Find<int(IO::HTTP::HttpConnection*)>("RecordsModuleMoveConnection");
    ASSERT_NE(copyWatcher, nullptr);
    ASSERT_NE(moveConnection, nullptr);

    std::wstring changed;
    // The numbers 1, 2 and 3 differ so that swapped fields would show. The callback writes to a
    // local string by reference, which lets the test see that a copy reaches the same target.
    const FileWatcher watcher([&changed](const std::wstring& path) { changed = path; }, 1, 2, L"/watched", 3);
    FileWatcher copy;
    // The watcher is copied twice, first into an object of the module's own and from there into
    // the host's. The module does not compare the first two values, so they are checked here.
    EXPECT_EQ(copyWatcher(&watcher, &copy), 0);
    EXPECT_EQ(copy.Value1(), 1u);
    EXPECT_EQ(copy.Value2(), 2u);
    EXPECT_EQ(copy.WatchedPath(), L"/watched");
    EXPECT_EQ(copy.Value3(), 3u);
    ASSERT_TRUE(copy.GetCallback());
    copy.GetCallback()(L"/watched/file");
    EXPECT_EQ(changed, L"/watched/file") << "the copy calls a copy of the same target";

    boost::asio::io_context io;
    // Opening the socket gives it a real descriptor without connecting to anything. The io_context
    // is declared first because it has to outlive the socket, also after the socket has moved into
    // the connection.
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // Noted now, because the socket is moved from in the next statement and the number is needed
    // once it is closed.
    const int descriptor = socket.native_handle();
    auto connection = std::make_shared<IO::HTTP::HttpConnection>(
        std::make_unique<IO::HTTP::HttpConnection::State>(std::move(socket)));
    // A result of 40 means that the state did not reach the module's object, 41 that the host's
    // object still has it.
    EXPECT_EQ(moveConnection(connection.get()), 0);
    EXPECT_EQ(connection->GetState(), nullptr);
    // The module's object dies when its function returns, and fcntl fails on a closed descriptor.
    // Nothing may open a file or socket between that call and this line, since the system could
    // hand out the same number again.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1) << "the module's copy closed the socket when it went";
}

// The module really leaves the members to the host rather than carrying its own copies.
TEST(RecordsExportTest, TheModuleLeavesTheRecordsMembersUndefined) {
    // Lists the dynamic symbols that the module expects from elsewhere, with C++ names demangled.
    const auto listed = RunProcess(ORV_NM, {"-D", "-C", "--undefined-only", ORV_RECORDS_MODULE});
    ASSERT_EQ(listed.exitStatus, 0) << listed.output;
    // These are plain substrings of nm's output, so they follow the demangler's spelling, with
    // const after the type. An entry that stops at the open parenthesis leaves the parameter types
    // open. The module has to use a member for it to appear, so removing a use from
    // RecordsModule.cpp can break this list.
    for (const char* member : {
             "Orvena::Common::ActionParameters::ActionParameters()",
             "Orvena::Common::ActionParameters::ActionParameters(Orvena::Common::ActionParameters const&)",
             "Orvena::Common::ActionParameters::operator==(Orvena::Common::ActionParameters const&) const",
             "Orvena::Common::ActionParameters::SetFromStrString(",
             "Orvena::Common::ModuleAction::ModuleAction(Orvena::Common::ActionParameters const&)",
             "Orvena::Common::ModuleAction::operator==(Orvena::Common::ModuleAction const&) const",
             "Orvena::Common::ModuleDependencies::ModuleDependencies(Orvena::Common::ModuleDependencies&&)",
             "Orvena::Common::AgentConfigurationInfo::operator==(Orvena::Common::AgentConfigurationInfo const&) const",
             "Orvena::Common::FileWatcher::FileWatcher(Orvena::Common::FileWatcher const&)",
             "Orvena::Common::FileWatcher::operator=(Orvena::Common::FileWatcher const&)",
             "Orvena::Common::IO::HTTP::HttpConnection::HttpConnection(Orvena::Common::IO::HTTP::HttpConnection&&)",
             "Orvena::Common::IO::HTTP::HttpConnection::~HttpConnection()",
         }) {
        EXPECT_NE(listed.output.find(member), std::string::npos) << member;
    }
}

// The agent executable exports the members module libraries bind to.
TEST(RecordsExportTest, TheAgentExecutableExportsTheRecordsMembers) {
    // The loading tests bind the module to the test program, which says nothing about the agent
    // itself; hence this look at the agent's own dynamic symbols.
    const auto listed = RunProcess(ORV_NM, {"-D", "-C", "--defined-only", ORV_AGENT_EXECUTABLE});
    ASSERT_EQ(listed.exitStatus, 0) << listed.output;
    // A module that needs one of these members can bind to it only if it is exported. The vtable
    // entries matter as well, because code that constructs or derives from such a class outside
    // the agent may refer to its vtable.
    for (const char* member : {
             "Orvena::Common::ActionParameters::ActionParameters()",
             "Orvena::Common::ActionParameters::ActionParameters(Orvena::Common::ActionParameters const&)",
             "Orvena::Common::ActionParameters::ActionParameters(Orvena::Common::ActionParameters&&)",
             "Orvena::Common::ActionParameters::~ActionParameters()",
             "Orvena::Common::ActionParameters::operator=(Orvena::Common::ActionParameters const&)",
             "Orvena::Common::ActionParameters::operator=(Orvena::Common::ActionParameters&&)",
             "Orvena::Common::ActionParameters::operator==(Orvena::Common::ActionParameters const&) const",
             "Orvena::Common::ActionParameters::Exist(",
             "Orvena::Common::ActionParameters::SetFromStrString(",
             "vtable for Orvena::Common::ActionParameters",
             "Orvena::Common::ModuleAction::ModuleAction(Orvena::Common::ActionParameters const&)",
             "Orvena::Common::ModuleAction::ModuleAction(Orvena::Common::ModuleAction const&)",
             "Orvena::Common::ModuleAction::~ModuleAction()",
             "Orvena::Common::ModuleAction::operator=(Orvena::Common::ModuleAction const&)",
             "Orvena::Common::ModuleAction::operator==(Orvena::Common::ModuleAction const&) const",
             "vtable for Orvena::Common::ModuleAction",
             "Orvena::Common::ActionResponse::ActionResponse(Orvena::Common::ActionResponse const&)",
             "vtable for Orvena::Common::ActionResponse",
             "Orvena::Common::TaskRequest::~TaskRequest()",
             "Orvena::Common::TaskResponse::TaskResponse(Orvena::Common::TaskResponse const&)",
             "Orvena::Common::TaskResponse::operator=(Orvena::Common::TaskResponse&&)",
             "Orvena::Common::ModuleDependencies::ModuleDependencies(Orvena::Common::ModuleDependencies const&)",
             "Orvena::Common::ModuleDependencies::operator=(Orvena::Common::ModuleDependencies&&)",
             "vtable for Orvena::Common::IModule",
             "vtable for Orvena::Common::IActionSystem",
             "vtable for Orvena::Common::IDataBase",
             "Orvena::Common::AgentConfigurationInfo::AgentConfigurationInfo()",
             "Orvena::Common::AgentConfigurationInfo::AgentConfigurationInfo(Orvena::Common::AgentConfigurationInfo const&)",
             "Orvena::Common::AgentConfigurationInfo::operator=(Orvena::Common::AgentConfigurationInfo const&)",
             "Orvena::Common::CommunicationsInfo::CommunicationsInfo(Orvena::Common::CommunicationsInfo const&)",
             "vtable for Orvena::Common::CommunicationsInfo",
             "vtable for Orvena::Common::OyrConfigurationInfo",
             "Orvena::Common::SoftwareUsageInfo::SoftwareUsageInfo(Orvena::Common::SoftwareUsageInfo const&)",
             "Orvena::Common::FirstInventoryInfo::FirstInventoryInfo(Orvena::Common::FirstInventoryInfo&&)",
             "Orvena::Common::NetworkAdapterInfo::operator=(Orvena::Common::NetworkAdapterInfo&&)",
             "vtable for Orvena::Common::ProcessorInfo",
             "vtable for Orvena::Common::ICommunicationSystem",
             "vtable for Orvena::Common::IIdentificationSystem",
             "vtable for Orvena::Common::IO::IServerMessageProcessor",
             "Orvena::Common::ProcessMessageRequest::ProcessMessageRequest(Orvena::Common::ProcessMessageRequest&&)",
             "Orvena::CORE::MqttTaskInfo::MqttTaskInfo(Orvena::CORE::MqttTaskInfo&&)",
             "Orvena::Common::UploadFileRequest::UploadFileRequest(Orvena::Common::UploadFileRequest const&)",
             "Orvena::Common::UploadFileResponse::operator=(Orvena::Common::UploadFileResponse&&)",
             "Orvena::Common::QuestionDialogInfo::QuestionDialogInfo(Orvena::Common::QuestionDialogInfo const&)",
             "vtable for Orvena::Common::SessionChangeDescription",
             "SessionInfo::SessionInfo(SessionInfo&&)",
             "Orvena::Common::SmBios::IsValid() const",
             "Orvena::Common::SmBios::SmBios(Orvena::Common::SmBios const&)",
             "vtable for Orvena::Common::SmBios",
             "Orvena::Common::SmBios::CStruct::Header() const",
             "Orvena::Common::RawSMBIOSData::operator=(Orvena::Common::RawSMBIOSData const&)",
             "Orvena::Common::WbemClass::operator=(Orvena::Common::WbemClass const&)",
             "Orvena::Common::FileWatcher::FileWatcher(Orvena::Common::FileWatcher const&)",
             "Orvena::Common::FileWatcher::operator=(Orvena::Common::FileWatcher const&)",
             "Orvena::Common::IO::HTTP::HttpConnection::HttpConnection(Orvena::Common::IO::HTTP::HttpConnection&&)",
             "Orvena::Common::IO::HTTP::HttpConnection::~HttpConnection()",
         }) {
        // An EXPECT that prints the name, so a single run reports all missing members.
        EXPECT_NE(listed.output.find(member), std::string::npos) << member;
    }
}

}  // namespace
}  // namespace Orvena::Common::Testing
