// A status handler library as the orchestrator loads one: the export
// "CreateDeployStatusHandler" and a handler object with the slot order and records of the
// contract. Configured by <root>/outside/<this file's name>.json:
//   "factory": "normal" (default), "failing" (E_FAIL, no object) or "noObject" (S_OK, no object)
//   "results": {"<operation>": [codes answered in order, one per call], ...}
//   "defaultResult": the code once an operation's list is used up (default 0)
//   "killInCall": N, SIGKILL the process in its N-th handler call (after logging it)
// Every call, Release and the factory included, is logged before it answers.
#include <csignal>
#include <cstdint>
#include <map>
#include <string>

#include "Deployment/KVDeployment/DeployStatusHandler.h"
#include "Platform/Outside/FakeSupport/OutsideFake.h"
#ifdef ORV_STATUS_HANDLER_VERSION_NOTE
#include "Platform/Windows/Process/VersionNote.h"
ORV_VERSION_NOTE(9, 25, 1, 0);
#endif

namespace {

using namespace KVDeployment;
using nlohmann::json;

// Also used for the factory's requested id, so record ids and interface ids look alike in the log.
std::string GuidText(const Platform::GUID& packed) {
    const Platform::GUID g = packed;
    // The text needs 37 characters: 32 hex digits, 4 hyphens and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Packed fields are copied out first: a reference to one would be misaligned.
json Fields(const DeployPatchStatus& s) {
    const std::int64_t machineId = s.machineId, statusId = s.statusId, timestamp = s.timestamp;
    const std::int32_t state = s.state;
    return {{"deploymentId", GuidText(s.deploymentId)}, {"machineId", machineId}, {"statusId", statusId},
            {"state", state}, {"isFailure", s.isFailure}, {"isFinal", s.isFinal}, {"timestamp", timestamp}};
}

json Fields(const DeployMachineStatus& s) {
    const std::int64_t machineId = s.machineId, timestamp = s.timestamp;
    const std::int32_t state = s.state;
    return {{"deploymentId", GuidText(s.deploymentId)}, {"machineId", machineId}, {"state", state},
            {"isFailure", s.isFailure}, {"isFinal", s.isFinal}, {"timestamp", timestamp}};
}

// Wraps a plain record in `status`, so the log has the same keys as without a result, plus
// `resultCode`.
json Fields(const DeployPatchStatusWithResult& s) {
    json fields = Fields(s.status);
    // The braces make a temporary copy of the packed field, because the assignment would otherwise
    // bind a reference to it.
    fields["resultCode"] = std::int32_t{s.resultCode};
    return fields;
}

json Fields(const DeployMachineStatusWithResult& s) {
    json fields = Fields(s.status);
    fields["resultCode"] = std::int32_t{s.resultCode};
    return fields;
}

// The object is made on first use and then shared by the factory and the handlers, so they write
// to one log and draw from one call counter. The address of this function lies inside the library,
// which is what ties the fake to this library's file name.
Orvena::Outside::COutsideFake& Fake() {
    static Orvena::Outside::COutsideFake fake(Orvena::Outside::COutsideFake::FileNameOf(reinterpret_cast<const void*>(&Fake)));
    return fake;
}

// A reference-counted object whose report methods hand their slot number, operation name and
// record to Answer. The numbers logged follow the contract's slot order, with QueryInterface,
// AddRef and Release as 0 to 2.
class StatusHandler final : public IDeployStatusHandler {
public:
    Platform::HRESULT QueryInterface(Platform::REFIID riid, void** object) override {
        if (object == nullptr) return Platform::E_POINTER;
        if (riid == Platform::IID_IUnknown || riid == IID_IDeployStatusHandler) {
            *object = this;
            // The pointer handed out carries a reference of its own, which the caller gives back
            // through Release.
            AddRef();
            return Platform::S_OK;
        }
        *object = nullptr;
        return Platform::E_NOINTERFACE;
    }
    Platform::ULONG AddRef() override { return ++m_references; }
    Platform::ULONG Release() override {
        // Kept in a local because the member is gone once the object has deleted itself.
        const Platform::ULONG left = --m_references;
        Fake().LogCall({{"slot", 2}, {"operation", "Release"}, {"references", left}});
        if (left == 0) delete this;
        return left;
    }

    // Overloads with and without a result code share the operation name, so slots 3 and 4 take
    // their codes from one common list; the slot number tells them apart in the log.
    std::uint16_t ReportPatchStatusOffline(const DeployPatchStatus* s) override {
        return Answer(3, "ReportPatchStatusOffline", nullptr, s);
    }
    std::uint16_t ReportPatchStatusOffline(const DeployPatchStatusWithResult* s) override {
        return Answer(4, "ReportPatchStatusOffline", nullptr, s);
    }
    std::uint16_t ReportMachineStatusOffline(const DeployMachineStatus* s) override {
        return Answer(5, "ReportMachineStatusOffline", nullptr, s);
    }
    std::uint16_t ReportMachineStatusOffline(const DeployMachineStatusWithResult* s) override {
        return Answer(6, "ReportMachineStatusOffline", nullptr, s);
    }
    std::uint16_t ReportPatchStatusOnline(const char16_t* uri, const DeployPatchStatus* s) override {
        return Answer(7, "ReportPatchStatusOnline", uri, s);
    }
    std::uint16_t ReportPatchStatusOnline(const char16_t* uri, const DeployPatchStatusWithResult* s) override {
        return Answer(8, "ReportPatchStatusOnline", uri, s);
    }
    std::uint16_t ReportMachineStatusOnline(const char16_t* uri, const DeployMachineStatus* s) override {
        return Answer(9, "ReportMachineStatusOnline", uri, s);
    }
    std::uint16_t ReportMachineStatusOnline(const char16_t* uri, const DeployMachineStatusWithResult* s) override {
        return Answer(10, "ReportMachineStatusOnline", uri, s);
    }
    std::uint16_t RequestExternalReboot() override {
        // There is no record here; `int` is the marker type by which Answer leaves out the record
        // and its fields.
        return Answer<int>(11, "RequestExternalReboot", nullptr, nullptr);
    }

private:
    // Private, so code outside the class cannot delete the object or put it on the stack; its life
    // ends in Release.
    ~StatusHandler() = default;

    // Common path of the report slots: choose the code, log the whole call, then kill the process
    // if this call is the configured one, else return the code. The code is chosen before logging
    // because the log line includes it.
    template <class Record>
    std::uint16_t Answer(int slot, const std::string& operation, const char16_t* uri, const Record* record) {
        const json configuration = Fake().Configuration();
        const std::uint64_t call = Fake().NextCallNumber();
        const std::uint16_t result = NextResult(configuration, operation);
        json line{{"call", call}, {"slot", slot}, {"operation", operation}, {"result", result}};
        // Slots 7 to 10 are the online reports, the ones that take a uri; the others pass null.
        if (slot >= 7 && slot <= 10) line["uri"] = Orvena::Outside::Utf8FromUtf16(uri);
        // Must be resolved at compile time: there is no Fields overload for the marker type `int`.
        if constexpr (!std::is_same_v<Record, int>) {
            line["record"] = Orvena::Outside::ToHex(record, sizeof(Record));
            line["fields"] = Fields(*record);
        }
        Fake().LogCall(line);
        // Comes after the log line, so the call that ends the process is still found in the log.
        Fake().KillIfConfigured(configuration, "killInCall", call);
        return result;
    }

    std::uint16_t NextResult(const json& configuration, const std::string& operation) {
        // Holds how many calls of this operation came before. With the list [1, 5] and no default,
        // the first call takes index 0 and answers 1, the second answers 5, and the third finds
        // index 2 past the end and answers 0.
        const std::size_t taken = m_taken[operation]++;
        const json results = configuration.value("results", json::object());
        if (results.contains(operation) && results[operation].is_array() && taken < results[operation].size()) {
            return results[operation][taken].get<std::uint16_t>();
        }
        return configuration.value("defaultResult", std::uint16_t{0});
    }

    // Starts at one, the reference that the factory's caller receives.
    Platform::ULONG m_references = 1;
    // Counts calls by operation name for this object, so a newly created handler starts its lists
    // from the beginning.
    std::map<std::string, std::size_t> m_taken;
};

}  // namespace

#ifndef ORV_STATUS_HANDLER_NO_EXPORT
// C linkage keeps the exported name unmangled, so it can be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) Platform::HRESULT CreateDeployStatusHandler(const Platform::IID* iid,
                                                                                              void** handler) {
    const json configuration = Fake().Configuration();
    const std::string mode = configuration.value("factory", std::string("normal"));
    Fake().LogCall({{"operation", "CreateDeployStatusHandler"},
                    {"iid", iid != nullptr ? GuidText(*iid) : std::string()},
                    {"mode", mode}});
    // Checked after logging, so a call with a null pointer still leaves a line.
    if (handler == nullptr) return Platform::E_POINTER;
    *handler = nullptr;
    // The configured modes come before the interface check, so "failing" answers E_FAIL even for
    // an unknown or null iid.
    if (mode == "failing") return Platform::E_FAIL;
    if (mode == "noObject") return Platform::S_OK;
    if (iid == nullptr || !(*iid == IID_IDeployStatusHandler)) return Platform::E_NOINTERFACE;
    *handler = static_cast<IDeployStatusHandler*>(new StatusHandler());
    return Platform::S_OK;
}
#endif
