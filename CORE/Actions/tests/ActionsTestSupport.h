/*
 * Builds one small agent in the test process for each test and takes it apart again. SetUp creates
 * the log, clock, database, dependencies and core module, each on top of the ones before; a test
 * then enters handlers in core->actions and calls StartActionSystem, which resolves stored
 * schedules through that table. The parts find each other through the shared dependencies object,
 * whose module and action system are filled in after it is built. A derived fixture calls this
 * SetUp before its own steps and this TearDown after them.
 */
#pragma once
// What the action-class tests share: a fresh machine with the agent's log, a driven clock, the
// agent's real database file and a running action system over it, and a core module made of a
// handler table that the test's action classes fill.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Base/Common/Identification/IIdentificationSystem.h"
#include "Base/Common/Modules/IModule.h"
#include "Base/Common/Modules/ModuleDependencies.h"
#include "CORE/ActionSystem/ActionSystem.h"
#include "CORE/ActionSystem/DataAccess/DataSource.h"
#include "CORE/ActionSystem/tests/StoreDataBase.h"
#include "CORE/Actions/tests/ActionsDoubles.h"
#include "CORE/Actions/tests/FakeConfigurationManager.h"
#include "CORE/ModuleSystem/ModuleValidator.h"
#include "CORE/ModuleSystem/Private/ModuleManager.h"
#include "Platform/AgentCommon/ActionPerformerBase.h"
#include "Platform/AgentCommon/Paths.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#include "Platform/TestSupport/CapturedAgentLog.h"
#include "Platform/Windows/System/Clock.h"

namespace Orvena::CORE::Testing {

using namespace std::chrono_literals;
using CapturedLog = Orvena::Testing::CapturedAgentLog;
using Orvena::Testing::Eventually;

class ActionsFixture : public ::testing::Test {
protected:
    // 2023-11-14 22:13:20 UTC: a whole second, so stored seconds compare exactly.
    static constexpr std::int64_t kStartSeconds = 1'700'000'000;

    void SetUp() override {
        _log = std::make_unique<CapturedLog>();
        clock = std::make_shared<Platform::ManualClock>(
            std::chrono::system_clock::time_point(std::chrono::seconds(kStartSeconds)));
        _scopedClock = std::make_unique<Platform::ScopedClock>(clock);
        dataBase = OpenStoreDataBase(_log->Root());
        // Communication and identification stay empty weak pointers here, so code that locks them
        // gets null unless a test fills them in.
        dependencies = std::make_shared<Common::ModuleDependencies>(
            std::weak_ptr<Common::IActionSystem>(), Common::AgentConfigurationInfo(), dataBase,
            std::weak_ptr<Common::ICommunicationSystem>(), std::weak_ptr<Common::IModule>(),
            std::weak_ptr<Common::IIdentificationSystem>(), Common::CodeModes::Service);
        // The module needs the dependencies in its constructor, so they are made first and told of
        // the module afterwards.
        core = std::make_shared<TableModule>(dependencies);
        dependencies->coreModule = core;
        // Looks core up at each call, so handlers entered after SetUp are found as well.
        getter = [this](std::uint32_t code, const Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters);
        };
    }
    // Stops the action system first, because its schedule loader reaches core through this
    // fixture. The log goes last, since the database was opened under its root.
    void TearDown() override {
        StopActionSystem();
        core.reset();
        dependencies.reset();
        dataBase.reset();
        _scopedClock.reset();
        _log.reset();
    }

    // A run of the agent: a fresh action system over the database, its stored schedules loaded
    // through the core table.
    void StartActionSystem() {
        // A second call in one test acts as a restart: the old system is stopped and released
        // before a new one opens over the same database, so what was stored carries over.
        StopActionSystem();
        actionSystem = std::make_shared<ActionSystem>(dataBase, stopFlag);
        actionSystem->LoadSchedulesInScheduler([this](std::uint32_t code, Common::ActionParameters& parameters) {
            return core->GetAction(code, parameters).function;
        });
        // Published after the load, so whoever takes the system from the dependencies gets it with
        // its schedules already read.
        dependencies->actionSystem = actionSystem;
    }
    void StopActionSystem() {
        // Does nothing without a running system, so a derived TearDown may call it before the base
        // one does.
        if (actionSystem) actionSystem->Stop();
        actionSystem.reset();
    }

    CapturedLog& Log() { return *_log; }
    const std::filesystem::path& Root() const { return _log->Root(); }

    std::vector<std::vector<Common::DbCellValue>> Rows(const std::string& table) {
        auto rows = dataBase->Get(table, nullptr, nullptr, 0);
        // A null result becomes an empty list, so callers can loop without a check but cannot tell
        // it from a table without rows.
        return rows ? rows->rows : std::vector<std::vector<Common::DbCellValue>>{};
    }
    // Stored schedules as (id, code, next execution s, expiration, period).
    struct StoredSchedule {
        std::int64_t id, code, next, expiration, period;
    };
    std::vector<StoredSchedule> Schedules() {
        std::vector<StoredSchedule> schedules;
        // Column 2 is left out. std::get throws when a cell holds another type, so an unexpected
        // cell ends the test instead of giving a wrong number.
        for (const auto& row : Rows(DataSource::kSchedulesTable)) {
            schedules.push_back({std::get<std::int64_t>(row[0]), std::get<std::int64_t>(row[1]),
                                 std::get<std::int64_t>(row[3]), std::get<std::int64_t>(row[4]),
                                 std::get<std::int64_t>(row[5])});
        }
        return schedules;
    }

    // The recording module of product 1 in the installation folder, answering `codes`, and the
    // validator over the loaded module libraries with it configured.
    static constexpr const char* kRecordingOkt = "Orvena.Agent.RecordingOktLibrary.so";
    std::shared_ptr<ModuleValidator> LoadRecordingModule(const std::vector<std::uint32_t>& codes) {
        const std::filesystem::path folder = Common::Paths(Common::Paths::Configuration, true).ExecutablePath();
        // The copy stays in the folder after a test, so without overwriting the next test's copy
        // would fail on the existing file.
        std::filesystem::copy_file(std::filesystem::path(ORV_RECORDING_MODULES_DIR) / kRecordingOkt, folder / kRecordingOkt,
                                   std::filesystem::copy_options::overwrite_existing);
        // Written before the module manager exists, so the codes are in place whenever the library
        // gets loaded.
        Orvena::Outside::WriteFakeConfiguration(Root(), kRecordingOkt, {{"codes", codes}});
        auto validator = std::make_shared<ModuleValidator>(std::make_unique<ModuleManager>(dependencies));
        // Product 1 alone is configured; messages for other products find no module.
        validator->SetConfiguredModules({1});
        return validator;
    }
    std::vector<nlohmann::json> RecordedRuns() { return Orvena::Outside::ReadFakeCalls(Root(), kRecordingOkt); }

    std::shared_ptr<Platform::ManualClock> clock;
    std::shared_ptr<Common::IDataBase> dataBase;
    std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActionSystem> actionSystem;
    std::shared_ptr<Common::ModuleDependencies> dependencies;
    std::shared_ptr<TableModule> core;
    Common::ActionGetter getter;
    // Kept alive by the fixture because the action classes take it as a weak pointer.
    std::shared_ptr<FakeConfigurationManager> configuration = std::make_shared<FakeConfigurationManager>();
    // Not entered in the dependencies by SetUp; a test that needs an identity passes it on itself.
    std::shared_ptr<FixedIdentity> identity = std::make_shared<FixedIdentity>();

private:
    std::unique_ptr<CapturedLog> _log;
    std::unique_ptr<Platform::ScopedClock> _scopedClock;
};

}  // namespace Orvena::CORE::Testing
