#pragma once
// Work that can only be done after the next boot waits as tasks in "PostBootTasks.xml" in the
// deployment's sandbox folder. A sequence is that file in memory: loaded, appended to, saved,
// or processed task by task through the post-boot commands.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "Lib/KVEnginesCatalog/PatchSpecifier.h"
#include "NativeFramework/KVCore/KVCore/DateTime.h"
#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVXml {
class CXmlReader;
class CXmlWriter;
}  // namespace KVXml

namespace KVDeployment {

// Deploys one patch again after the boot; its outcome is not examined. May be empty.
using PostBootDeployFunction =
    std::function<void(const patchCatalogData::CPatchSpecifier& patch, const std::wstring& instanceName)>;

class CPostBootTask {
public:
    // Plain code-unit order of the IDs, which is also the order the file lists them in.
    using Parameters = std::map<std::wstring, std::wstring>;

    CPostBootTask() = default;
    CPostBootTask(std::wstring id, Parameters parameters) : m_id(std::move(id)), m_parameters(std::move(parameters)) {}

    const std::wstring& GetId() const { return m_id; }
    const Parameters& GetParameters() const { return m_parameters; }
    // False (and the value kept) when the ID is already present: the first occurrence wins.
    bool AddParameter(const std::wstring& id, const std::wstring& value) {
        return m_parameters.emplace(id, value).second;
    }

    void ReadXml(KVXml::CXmlReader& reader);
    void WriteXml(KVXml::CXmlWriter& writer) const;

private:
    std::wstring m_id;
    Parameters m_parameters;
};

class CPostBootActionSequence {
public:
    CPostBootActionSequence() = default;
    virtual ~CPostBootActionSequence() = default;
    CPostBootActionSequence(const CPostBootActionSequence&) = default;
    CPostBootActionSequence& operator=(const CPostBootActionSequence&) = default;
    CPostBootActionSequence(CPostBootActionSequence&&) = default;
    CPostBootActionSequence& operator=(CPostBootActionSequence&&) = default;

    // The bare file name; callers combine it with a folder or use it relative to the current
    // directory.
    static const std::wstring& GetFileName();

    // A missing or unreadable file throws the file stream's CWin32Exception; a document without
    // a root element or with another root than TASKCFG CInvalidOperationException; malformed
    // XML CXmlException; bad attribute values the converters' exceptions.
    // A save cut short between writing "<file>.tmp" and renaming it is finished first: a
    // complete, well-formed temporary file replaces the file and is what loads; any other
    // temporary file is removed.
    static CPostBootActionSequence Load(const std::wstring& filePath);
    // Only the recovery of Load: the recovered sequence, or none when there was nothing to
    // recover (the file, if any, then stays as it is).
    static std::optional<CPostBootActionSequence> RecoverInterruptedSave(const std::wstring& filePath);
    // Replaces the file whole: written beside it, flushed and renamed over it, so a crash at
    // any point leaves either the old or the new file. Writer failures throw CXmlException.
    void Save(const std::wstring& filePath) const;

    // Runs the tasks from the front, removing each one that completes, and returns the earliest
    // retry time a status report asked for. A task that throws stops the processing and stays
    // listed with those behind it. The file is not touched.
    std::optional<KVCore::CDateTime> ProcessPostRebootTasksImpl(const PostBootDeployFunction& deployFunction,
                                                                 const std::wstring& queueFilePath);
    // One task through the command its ID names exactly; an ID naming none throws
    // CNotSupportedException with the ID as its message. Virtual so that tests can watch the
    // processing without running commands.
    virtual std::optional<KVCore::CDateTime> DispatchPostRebootTask(const PostBootDeployFunction& deployFunction,
                                                             const CPostBootTask& task,
                                                             const std::wstring& queueFilePath) const;

    void AddTask(CPostBootTask task) { m_tasks.push_back(std::move(task)); }
    const std::list<CPostBootTask>& GetTasks() const { return m_tasks; }

    std::int32_t GetContext() const { return m_context; }
    void SetContext(std::int32_t context) { m_context = context; }
    const KVCore::CGuid& GetDeploymentId() const { return m_deploymentId; }
    void SetDeploymentId(const KVCore::CGuid& deploymentId) { m_deploymentId = deploymentId; }
    std::int64_t GetMachineId() const { return m_machineId; }
    void SetMachineId(std::int64_t machineId) { m_machineId = machineId; }

    void ReadXml(KVXml::CXmlReader& reader);
    void WriteXml(KVXml::CXmlWriter& writer) const;

private:
    // `wholeDocument`: the root element must be closed and nothing malformed may follow it.
    static CPostBootActionSequence Read(const std::wstring& filePath, bool wholeDocument);

    std::list<CPostBootTask> m_tasks;
    std::int32_t m_context = 0;
    KVCore::CGuid m_deploymentId;
    std::int64_t m_machineId = 0;
};

}  // namespace KVDeployment
