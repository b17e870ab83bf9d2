/*
 * Keeps the queue of tasks to be carried out after a reboot in an XML file and runs them in order.
 * Save writes a temporary file and renames it over the real one; Load first looks for such a
 * temporary file left behind, adopts it if it is complete and otherwise reads the real file.
 * ProcessPostRebootTasksImpl then takes tasks from the front, DispatchPostRebootTask picks the
 * handler by task id, and the earliest retry time a status report asks for goes back to the
 * caller. Reading and writing share the element names and the temporary path, so both sides must
 * change together.
 */
#include "Deployment/KVDeployment/PostBootActionSequence.h"

#include "Deployment/KVDeployment/KillPoint.h"
#include "Deployment/KVDeployment/PostBootCommands.h"
#include "NativeFramework/KVCore/KVCore/Convert.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "NativeFramework/KVCore/KVXml/XmlWriter.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

namespace {

constexpr const wchar_t* kRootElement = L"TASKCFG";
constexpr const wchar_t* kTaskElement = L"TASK";
constexpr const wchar_t* kParamElement = L"PARAM";

// Compares the name but not the depth, so the reading loops rely on an element not containing
// another of its own name.
bool IsEndOf(KVXml::CXmlReader& reader, const wchar_t* name) {
    return reader.GetNodeType() == KVXml::XmlNodeType_EndElement && reader.GetLocalName() == name;
}

bool IsElement(KVXml::CXmlReader& reader, const wchar_t* name) {
    return reader.GetNodeType() == KVXml::XmlNodeType_Element && reader.GetLocalName() == name;
}

// A missing attribute and an empty one look the same to the caller. The reader is put back on the
// element, so that the next lookup or Read starts from there.
std::wstring AttributeOrEmpty(KVXml::CXmlReader& reader, const wchar_t* name) {
    std::wstring value;
    reader.TryGetAttributeAs(name, value);
    reader.MoveToElement();
    return value;
}

// The file is written under this name first and renamed over the old one, so that the queued
// work (the final status report among it) is never lost half-written.
std::wstring TemporaryPath(const std::wstring& path) { return path + L".tmp"; }

// The dispatcher's command without a function of its own.
void DeployPatch(const PostBootDeployFunction& deployFunction, const CPostBootTask::Parameters& parameters) {
    // Checked before the parameters are parsed, so a run without a deployment function fails here
    // whatever the task holds.
    if (!deployFunction) {
        KV_THROW(KVCore::CInvalidOperationException, L"Attempt to deploy a patch without a deployment function.");
    }
    const KVCore::CGuid patchId = KVCore::CGuid::Parse(RequiredParameter(parameters, L"PatchId"));
    const std::uint32_t regionId = KVCore::CConvert::ToUInt32(RequiredParameter(parameters, L"RegionId"));
    // Keeping only the low bits of a larger number would deploy another patch.
    if (regionId > 0xFFFFu) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"RegionId %u does not fit a 16-bit region id.", regionId));
    }
    const std::wstring& instanceName = RequiredParameter(parameters, L"InstanceName");
    // The cast loses nothing after the check above: 65535 passes, while 65536, which would have
    // turned into region 0, has been refused.
    deployFunction(patchCatalogData::CPatchSpecifier(patchId.Get(), static_cast<std::uint16_t>(regionId)),
                   instanceName);
}

}  // namespace

// Expects the reader on the TASK start tag and leaves it on the matching end tag, or on the
// element itself if that is empty, so the caller's loop goes on with the next sibling.
void CPostBootTask::ReadXml(KVXml::CXmlReader& reader) {
    const bool empty = reader.IsEmptyElement();
    m_id = AttributeOrEmpty(reader, L"ID");
    // An empty element has no end tag of its own; reading on would swallow the tasks that follow.
    if (empty) return;
    while (reader.Read() != KVXml::XmlNodeType_None && !IsEndOf(reader, kTaskElement)) {
        if (!IsElement(reader, kParamElement)) continue;
        const std::wstring id = AttributeOrEmpty(reader, L"ID");
        AddParameter(id, AttributeOrEmpty(reader, L"VALUE"));
    }
}

// Must stay the mirror of ReadXml: the same element names, with ID and VALUE as attributes.
void CPostBootTask::WriteXml(KVXml::CXmlWriter& writer) const {
    writer.WriteStartElement(kTaskElement);
    writer.WriteAttribute(L"ID", m_id);
    for (const auto& [id, value] : m_parameters) {
        writer.WriteStartElement(kParamElement);
        writer.WriteAttribute(L"ID", id);
        writer.WriteAttribute(L"VALUE", value);
        writer.WriteEndElement();
    }
    writer.WriteEndElement();
}

const std::wstring& CPostBootActionSequence::GetFileName() {
    static const std::wstring name = L"PostBootTasks.xml";
    return name;
}

// The temporary file comes first because, when complete, it holds a later save than the file
// itself. If the recovery's rename fails, Load throws and the temporary file stays for the next
// attempt.
CPostBootActionSequence CPostBootActionSequence::Load(const std::wstring& filePath) {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    if (std::optional<CPostBootActionSequence> recovered = RecoverInterruptedSave(filePath)) return std::move(*recovered);
    return Read(filePath, false);
}

CPostBootActionSequence CPostBootActionSequence::Read(const std::wstring& filePath, bool wholeDocument) {
    KVCore::IO::CFileStream file(filePath, Platform::GENERIC_READ, Platform::FILE_SHARE_READ, nullptr,
                                 Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    KVXml::CXmlReader reader(file);
    if (reader.MoveToContent() != KVXml::XmlNodeType_Element) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Could not find root element in '%s'", filePath));
    }
    CPostBootActionSequence sequence;
    sequence.ReadXml(reader);
    // ReadXml also stops quietly when the document runs out, so the reader's position is checked
    // here: on the root's end tag, or still on the root if it was written as an empty element.
    if (wholeDocument) {
        // A file cut short ends inside its root element, so it never gets here: the reader
        // throws at the missing end tags. Reading on to the end also refuses anything after it.
        const bool closed =
            IsEndOf(reader, kRootElement) || (IsElement(reader, kRootElement) && reader.IsEmptyElement());
        if (!closed) {
            KV_THROW(KVCore::CInvalidOperationException,
                     KVCore::CString::Format(L"Incomplete post-boot xml '%s'", filePath));
        }
        while (reader.Read() != KVXml::XmlNodeType_None) {
        }
    }
    return sequence;
}

std::optional<CPostBootActionSequence> CPostBootActionSequence::RecoverInterruptedSave(const std::wstring& filePath) {
    const std::wstring temporary = TemporaryPath(filePath);
    if (!KVCore::IO::CFile::Exists(temporary)) return std::nullopt;
    std::optional<CPostBootActionSequence> sequence;
    try {
        // The strict read is needed because success here lets this file replace the real one. Its
        // stream is local to Read and gone before the rename below.
        sequence = Read(temporary, true);
    } catch (const KVCore::CException& e) {
        // A save that died while writing: the file it was to replace is still the whole truth.
        KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
                 L"Discarding the unfinished post-boot task file '%s': %s", temporary, KVCore::GetReason(e));
        KVCore::IO::CFile::Delete(temporary, false);
        return std::nullopt;
    }
    // Written whole and flushed, only the rename was lost: this is the later save.
    if (!Platform::MoveFileExW(temporary.c_str(), filePath.c_str(),
                               Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_WRITE_THROUGH)) {
        KV_THROW(KVWin32::CWin32Exception, static_cast<KVWin32::DWORD>(Platform::GetLastError()), filePath);
    }
    KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning,
             L"Recovered the post-boot task file '%s' from an interrupted save.", filePath);
    return sequence;
}

void CPostBootActionSequence::ReadXml(KVXml::CXmlReader& reader) {
    const std::wstring root = reader.GetLocalName();
    if (root != kRootElement) {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Unexpected root element '%s' in post-boot xml.", root));
    }
    // Asked while the reader is still on the element, since the loop below walks it onto the
    // attributes.
    const bool empty = reader.IsEmptyElement();
    // An attribute that is absent leaves its member at its initial value, and an unknown one is
    // only traced, so neither stops the load.
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        if (attribute.IsNamed(L"deploymentId")) {
            m_deploymentId = KVCore::CGuid::Parse(attribute.GetValue());
        } else if (attribute.IsNamed(L"machineId")) {
            m_machineId = KVCore::CConvert::ToInt64(attribute.GetValue());
        } else if (attribute.IsNamed(L"context")) {
            m_context = KVCore::CConvert::ToInt32(attribute.GetValue());
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Ignoring unrecognized attribute '%s'",
                     attribute.GetName());
        }
    }
    reader.MoveToElement();
    if (empty) return;
    // Each task consumes its own content, so this loop sees the end tag of the root and not those
    // of the tasks. Elements with other names are passed over.
    while (reader.Read() != KVXml::XmlNodeType_None && !IsEndOf(reader, kRootElement)) {
        if (!IsElement(reader, kTaskElement)) continue;
        CPostBootTask task;
        task.ReadXml(reader);
        m_tasks.push_back(std::move(task));
    }
}

void CPostBootActionSequence::WriteXml(KVXml::CXmlWriter& writer) const {
    writer.WriteStartDocument();
    writer.WriteStartElement(kRootElement);
    writer.WriteAttribute(L"deploymentId", m_deploymentId.ToString(L"D"));
    writer.WriteAttribute(L"machineId", KVCore::CConvert::ToString(m_machineId));
    writer.WriteAttribute(L"context", KVCore::CConvert::ToString(m_context));
    for (const CPostBootTask& task : m_tasks) task.WriteXml(writer);
    writer.WriteEndElement();
    writer.WriteEndDocument();
}

// The existing file is untouched until the rename, so a failure while writing leaves the previous
// queue in place and reaches the caller as an exception.
void CPostBootActionSequence::Save(const std::wstring& filePath) const {
    KV_TRACE_SCOPE(TraceSources::Deploy());
    const std::wstring temporary = TemporaryPath(filePath);
    try {
        // Share mode 0 keeps others from opening the file while it is half-written.
        KVCore::IO::CFileStream file(temporary, Platform::GENERIC_WRITE, 0, nullptr, Platform::CREATE_ALWAYS,
                                     Platform::FILE_ATTRIBUTE_NORMAL);
        {
            // The inner scope ends the writer before the flush, so nothing it does on destruction
            // can come after it.
            KVXml::CXmlWriter writer(file);
            WriteXml(writer);
        }
        file.Flush();
    } catch (...) {
        // The stream was closed by unwinding before this handler runs; while open, its share mode
        // would block the deletion.
        KVCore::IO::CFile::Delete(temporary, false);
        throw;
    }
    // A process that ends between the flush and the rename leaves a complete temporary file, which
    // the next Load adopts.
    KillPoint(L"post-boot-tasks-rename");
    if (!Platform::MoveFileExW(temporary.c_str(), filePath.c_str(),
                               Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_WRITE_THROUGH)) {
        // Fetched before the deletion, which may overwrite the thread's last error.
        const auto error = static_cast<KVWin32::DWORD>(Platform::GetLastError());
        KVCore::IO::CFile::Delete(temporary, false);
        KV_THROW(KVWin32::CWin32Exception, error, filePath);
    }
}

// Empties the in-memory queue and returns the earliest retry time, or none if no task asked for
// one. With retries at 10:05, none and 10:02 the result is 10:02. The file is not rewritten here.
std::optional<KVCore::CDateTime> CPostBootActionSequence::ProcessPostRebootTasksImpl(
    const PostBootDeployFunction& deployFunction, const std::wstring& queueFilePath) {
    std::optional<KVCore::CDateTime> earliest;
    while (!m_tasks.empty()) {
        const CPostBootTask& task = m_tasks.front();
        const std::optional<KVCore::CDateTime> retry = DispatchPostRebootTask(deployFunction, task, queueFilePath);
        if (retry) {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Command %s requested status retry at %s.",
                     task.GetId(), retry->ToString(nullptr, KVWin32::LOCALE_INVARIANT));
            if (!earliest || *retry < *earliest) earliest = retry;
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Information, L"Command %s completed", task.GetId());
        }
        // Removed only after the handler has returned, so a task that throws stays at the front
        // with those behind it. The reference to the task is dead from here on, which is why the
        // traces come first.
        m_tasks.pop_front();
    }
    return earliest;
}

std::optional<KVCore::CDateTime> CPostBootActionSequence::DispatchPostRebootTask(
    const PostBootDeployFunction& deployFunction, const CPostBootTask& task, const std::wstring& queueFilePath) const {
    namespace Names = PostBootCommandNames;
    const std::wstring& id = task.GetId();
    const CPostBootTask::Parameters& parameters = task.GetParameters();
    if (id == Names::RecordBreadCrumb) {
        ProcessRegistryBreadCrumbUpdate(parameters);
    } else if (id == Names::Rz4) {
        ProcessRz4Command(parameters);
    } else if (id == Names::Generic) {
        ProcessGenericCommand(parameters);
    } else if (id == Names::StatusReport) {
        // The one command that can ask for a retry, and the only one that needs the sequence's own
        // ids; the other branches fall through to the empty result.
        return ProcessStatusReport(m_deploymentId, m_machineId, parameters, queueFilePath);
    } else if (id == Names::DeployPatch) {
        DeployPatch(deployFunction, parameters);
    } else {
        // An unknown id stops the run instead of being skipped, so the tasks behind it are not
        // started.
        KV_THROW(KVCore::CNotSupportedException, id);
    }
    return std::nullopt;
}

}  // namespace KVDeployment
