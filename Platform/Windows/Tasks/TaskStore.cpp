// The files behind the task service: settings, paths, the 2.0 XML documents and the job files.
#include "Platform/Windows/Tasks/TaskStore.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Platform/Windows/Registry/Registry.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace Platform::TaskStoreDetail {
namespace {

namespace fs = std::filesystem;

// The folder that TasksFolder and JobsFolder build on. The default C:\Windows stands unless the
// registry holds a non-empty REG_SZ value, so a missing key, another type or empty text all give a
// usable path.
std::wstring SystemRoot() {
    HKEY key = nullptr;
    std::wstring root = L"C:\\Windows";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        wchar_t value[260] = {};
        // The size offered leaves out the last element of a zeroed array, so text stored without
        // its terminator still ends inside the buffer.
        DWORD size = sizeof(value) - sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(key, L"SystemRoot", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ && value[0] != L'\0') {
            root = value;
        }
        RegCloseKey(key);
    }
    return root;
}

// An error while creating the folder is dropped and the path returned all the same; a caller
// notices only when it then uses a file there.
fs::path HostFolder(const std::wstring& windowsPath) {
    const fs::path host = FindCaseInsensitive(MapPath(windowsPath));
    std::error_code error;
    fs::create_directories(host, error);
    return host;
}

// ---- XML -----------------------------------------------------------------------------------

xmlNodePtr Child(xmlNodePtr parent, const char* name, const std::wstring& text) {
    // Task text goes through xmlNewTextChild because that call escapes it: "a & b" is stored as "a
    // &amp; b". xmlNewChild would take the ampersand for the start of an entity. libxml2 copies
    // the text, so the temporary UTF-8 string may end with the statement.
    return xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name),
                           reinterpret_cast<const xmlChar*>(ToUtf8(text).c_str()));
}

// For elements that hold only other elements. With null content there is nothing to escape, so the
// plainer call is enough.
xmlNodePtr Element(xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
}

// Empty text and a missing element mean the same in the file: ReadTask starts from a default
// definition and sets just the fields it finds.
void Optional(xmlNodePtr parent, const char* name, const std::wstring& text) {
    if (!text.empty()) Child(parent, name, text);
}

void Number(xmlNodePtr parent, const char* name, long value) {
    if (value != 0) Child(parent, name, std::to_wstring(value));
}

// WriteTask uses this table forwards and ReadTask searches it backwards, so a name changed here
// also changes which stored files are understood. A new type must lie within the 1 to 9 that
// ReadTask tries.
const char* TriggerElement(std::int32_t type) {
    switch (type) {
        case TASK_TRIGGER_TIME: return "TimeTrigger";
        case TASK_TRIGGER_DAILY: return "CalendarTrigger";
        case TASK_TRIGGER_WEEKLY: return "WeeklyTrigger";
        case TASK_TRIGGER_MONTHLY: return "MonthlyTrigger";
        case TASK_TRIGGER_MONTHLYDOW: return "MonthlyDayOfWeekTrigger";
        case TASK_TRIGGER_REGISTRATION: return "RegistrationTrigger";
        case TASK_TRIGGER_BOOT: return "BootTrigger";
        case TASK_TRIGGER_LOGON: return "LogonTrigger";
        default: return nullptr;
    }
}

// xmlNodeGetContent returns an allocated copy, which is converted before it is freed. The result
// therefore outlives the document.
std::wstring Text(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::wstring text = content ? FromUtf8(reinterpret_cast<const char*>(content)) : std::wstring();
    xmlFree(content);
    return text;
}

bool Is(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Calls `visit` for each child element, passing over text and comments. A null parent has no
// children, which covers a document without a root. The next pointer is read after the visit, so a
// visitor must not free or unlink its node.
template <class Visit>
void Children(xmlNodePtr parent, Visit visit) {
    for (xmlNodePtr node = parent ? parent->children : nullptr; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) visit(node, reinterpret_cast<const char*>(node->name));
}

}  // namespace

fs::path TasksFolder() { return HostFolder(SystemRoot() + L"\\System32\\Tasks"); }
fs::path JobsFolder() { return HostFolder(SystemRoot() + L"\\Tasks"); }

// Accepts one path component, never a path. Both slashes are refused because the name is later
// appended to a host path, where "/" separates too.
bool ValidName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // The null character needs its own search: the set of forbidden characters is a C string and
    // ends at its first null.
    return name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// Checks the folder part by part and does not create or look for it; just the tasks folder itself
// is created. "\a\b" splits into "", "a" and "b", and the empty part is skipped, so "\" gives the
// tasks folder. "\a\..\b" gives nothing, because ".." fails ValidName.
std::optional<fs::path> FolderHost(const std::wstring& folder) {
    fs::path host = TasksFolder();
    std::wstring part;
    std::wistringstream parts(folder);
    while (std::getline(parts, part, L'\\')) {
        if (part.empty()) continue;
        if (!ValidName(part)) return std::nullopt;
        // Appending a part that began with "/" would replace the whole path instead of extending
        // it; ValidName has ruled that out by now.
        host /= ToUtf8(part);
    }
    return host;
}

// ---- settings ------------------------------------------------------------------------------

Settings ReadSettings() {
    // The file is read afresh on every call, so a change to it counts from the next call on.
    // Without the file all three settings stay empty.
    Settings settings;
    std::ifstream in(Root() / "machine" / "taskscheduler");
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may contain more of them. A repeated key takes its
        // last value, and "fail=" lines match no key here; TakeFailure handles those.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "v2") settings.v2 = value;
        if (key == "v1") settings.v1 = value;
        if (key == "at") settings.at = value;
    }
    return settings;
}

// Looks for the first "fail=<call> <hex result> <count>" line that names the call. The count is
// optional: without one the failure stays in force, with one the file is rewritten to use it up.
HRESULT TakeFailure(const char* call) {
    const fs::path file = Root() / "machine" / "taskscheduler";
    std::fstream stream(file, std::ios::in | std::ios::out);
    // Opening for both reading and writing does not create the file, so a machine without one has
    // no failures set up.
    if (!stream) return S_OK;
    // Counted failures are rewritten; processes of one test machine take them under a lock.
    struct Lock {
        // The lock needs a descriptor of its own, as the stream does not give one out. Closing it
        // releases the lock, which happens when the function returns, after the rewritten file has
        // been flushed.
        int fd;
        explicit Lock(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
            if (fd >= 0) ::flock(fd, LOCK_EX);
        }
        ~Lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock(file);
    // Keeps the whole file, other settings included, since a rewrite replaces everything.
    std::vector<std::string> lines;
    std::string line;
    HRESULT result = S_OK;
    bool rewrite = false;
    while (std::getline(stream, line)) {
        // rfind with position 0 tests for a prefix. Once a failure has been found, later lines are
        // copied unread, so two lines for one call are used up one after the other.
        if (result == S_OK && line.rfind("fail=", 0) == 0) {
            std::istringstream words(line.substr(5));
            std::string name;
            std::string hr;
            long times = -1;
            words >> name >> hr >> times;
            if (name == call) {
                // Base 16 accepts the "0x" prefix. The value is read as unsigned because a failure
                // code has its top bit set; the cast then gives the negative HRESULT.
                result = hr.empty() ? E_FAIL : static_cast<HRESULT>(std::stoul(hr, nullptr, 16));
                if (times > 0) {
                    rewrite = true;
                    // A count of 2 is written back as 1, and a line with a count of 1 is dropped.
                    // The third call thus finds no line and gets S_OK.
                    if (times > 1) lines.push_back("fail=" + name + " " + hr + " " + std::to_string(times - 1));
                    continue;
                }
            }
        }
        lines.push_back(line);
    }
    if (rewrite) {
        // Truncates in place rather than moving a new file over it: the lock belongs to this very
        // file, and waiting processes have it open.
        std::ofstream out(file, std::ios::trunc);
        for (const auto& kept : lines) out << kept << '\n';
    }
    return result;
}

// ---- 2.0 documents -------------------------------------------------------------------------

bool WriteTask(const fs::path& file, const TaskDefinition& definition) {
    xmlDocPtr document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr task = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("Task"));
    xmlNewProp(task, reinterpret_cast<const xmlChar*>("version"), reinterpret_cast<const xmlChar*>("1.2"));
    // The document owns the tree from here on, so the one xmlFreeDoc below releases every node
    // added to it.
    xmlDocSetRootElement(document, task);
    xmlNodePtr registration = Element(task, "RegistrationInfo");
    Optional(registration, "Author", definition.author);
    Optional(registration, "Description", definition.description);
    xmlNodePtr triggers = Element(task, "Triggers");
    for (const auto& trigger : definition.triggers) {
        const char* name = TriggerElement(trigger.type);
        // A trigger type without an element name is left out, and the rest of the task is still
        // written.
        if (name == nullptr) continue;
        xmlNodePtr node = Element(triggers, name);
        Optional(node, "StartBoundary", trigger.startBoundary);
        Optional(node, "EndBoundary", trigger.endBoundary);
        Optional(node, "Delay", trigger.delay);
        Number(node, "DaysInterval", trigger.daysInterval);
        Number(node, "WeeksInterval", trigger.weeksInterval);
        Number(node, "DaysOfWeek", trigger.daysOfWeek);
        Number(node, "DaysOfMonth", trigger.daysOfMonth);
        Number(node, "MonthsOfYear", trigger.monthsOfYear);
        Number(node, "WeeksOfMonth", trigger.weeksOfMonth);
    }
    xmlNodePtr principal = Element(Element(task, "Principals"), "Principal");
    // The Context attribute of Actions refers to this id, so the two strings must stay equal.
    xmlNewProp(principal, reinterpret_cast<const xmlChar*>("id"), reinterpret_cast<const xmlChar*>("Author"));
    Optional(principal, "UserId", definition.userId);
    // Only the kind of logon is recorded. Other kinds write no element, since Optional drops the
    // empty string.
    Optional(principal, "LogonType",
             definition.logonType == TASK_LOGON_PASSWORD          ? L"Password"
             : definition.logonType == TASK_LOGON_SERVICE_ACCOUNT ? L"ServiceAccount"
                                                                  : L"");
    Child(principal, "RunLevel", definition.runLevel == TASK_RUNLEVEL_HIGHEST ? L"HighestAvailable" : L"LeastPrivilege");
    xmlNodePtr settings = Element(task, "Settings");
    // Both flags are written even when false, because a missing element would leave the default of
    // TaskDefinition in place on reading.
    Child(settings, "StartWhenAvailable", definition.startWhenAvailable ? L"true" : L"false");
    Child(settings, "AllowStartOnDemand", definition.allowDemandStart ? L"true" : L"false");
    Optional(settings, "DeleteExpiredTaskAfter", definition.deleteExpiredTaskAfter);
    if (!definition.idleWaitTimeout.empty()) Child(Element(settings, "IdleSettings"), "WaitTimeout", definition.idleWaitTimeout);
    xmlNodePtr actions = Element(task, "Actions");
    xmlNewProp(actions, reinterpret_cast<const xmlChar*>("Context"), reinterpret_cast<const xmlChar*>("Author"));
    // Without a path there is no Exec element, and arguments and working directory are dropped
    // with it.
    if (!definition.path.empty()) {
        xmlNodePtr exec = Element(actions, "Exec");
        Child(exec, "Command", definition.path);
        Optional(exec, "Arguments", definition.arguments);
        Optional(exec, "WorkingDirectory", definition.workingDirectory);
    }
    // Written beside the file and moved over it: a reader never sees half a task.
    const fs::path temporary = file.string() + ".tmp";
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(document, &text, &size, "UTF-8", 1);
    xmlFreeDoc(document);
    bool written = false;
    if (text != nullptr) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(text), size);
        // Buffered data may reach the disk only at close, so the stream is tested after it; a full
        // disk then counts as a failed write and the old task file stays.
        out.close();
        written = static_cast<bool>(out);
        xmlFree(text);
    }
    std::error_code error;
    if (written) fs::rename(temporary, file, error);
    return written && !error;
}

bool ReadTask(const fs::path& file, TaskDefinition& definition) {
    // Read from memory: a program may have set a loader that refuses every file libxml2 opens.
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed but not at its end. An empty file
    // passes here and is refused by the parser below.
    if (!in.good() && !in.eof()) return false;
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (document == nullptr) return false;
    // Cleared only after the parse has succeeded: on failure the caller's definition is unchanged,
    // on success nothing of its earlier content remains.
    definition = {};
    Children(xmlDocGetRootElement(document), [&](xmlNodePtr section, const std::string& name) {
        if (name == "RegistrationInfo") {
            Children(section, [&](xmlNodePtr node, const std::string&) {
                if (Is(node, "Author")) definition.author = Text(node);
                if (Is(node, "Description")) definition.description = Text(node);
            });
        } else if (name == "Triggers") {
            Children(section, [&](xmlNodePtr node, const std::string& element) {
                TaskTrigger trigger;
                // Finds the type by comparing with each name TriggerElement gives. The null test
                // comes first because some numbers in the range have no name. An unknown element
                // keeps the default type and is still added to the list.
                for (std::int32_t type = 1; type <= 9; ++type)
                    if (TriggerElement(type) && element == TriggerElement(type)) trigger.type = type;
                Children(node, [&](xmlNodePtr field, const std::string& fieldName) {
                    const std::wstring text = Text(field);
                    if (fieldName == "StartBoundary") trigger.startBoundary = text;
                    if (fieldName == "EndBoundary") trigger.endBoundary = text;
                    if (fieldName == "Delay") trigger.delay = text;
                    if (fieldName == "DaysInterval") trigger.daysInterval = static_cast<std::int16_t>(std::stol(text));
                    if (fieldName == "WeeksInterval") trigger.weeksInterval = static_cast<std::int16_t>(std::stol(text));
                    if (fieldName == "DaysOfWeek") trigger.daysOfWeek = static_cast<std::int16_t>(std::stol(text));
                    if (fieldName == "DaysOfMonth") trigger.daysOfMonth = static_cast<std::int32_t>(std::stol(text));
                    if (fieldName == "MonthsOfYear") trigger.monthsOfYear = static_cast<std::int16_t>(std::stol(text));
                    if (fieldName == "WeeksOfMonth") trigger.weeksOfMonth = static_cast<std::int16_t>(std::stol(text));
                });
                definition.triggers.push_back(trigger);
            });
        } else if (name == "Principals") {
            Children(section, [&](xmlNodePtr principal, const std::string&) {
                Children(principal, [&](xmlNodePtr node, const std::string& field) {
                    const std::wstring text = Text(node);
                    if (field == "UserId") definition.userId = text;
                    if (field == "LogonType")
                        definition.logonType = text == L"Password"         ? TASK_LOGON_PASSWORD
                                               : text == L"ServiceAccount" ? TASK_LOGON_SERVICE_ACCOUNT
                                                                           : 0;
                    if (field == "RunLevel") definition.runLevel = text == L"HighestAvailable" ? TASK_RUNLEVEL_HIGHEST : 0;
                });
            });
        } else if (name == "Settings") {
            Children(section, [&](xmlNodePtr node, const std::string& field) {
                if (field == "StartWhenAvailable") definition.startWhenAvailable = Text(node) == L"true";
                if (field == "AllowStartOnDemand") definition.allowDemandStart = Text(node) == L"true";
                if (field == "DeleteExpiredTaskAfter") definition.deleteExpiredTaskAfter = Text(node);
                if (field == "IdleSettings")
                    Children(node, [&](xmlNodePtr idle, const std::string& idleField) {
                        if (idleField == "WaitTimeout") definition.idleWaitTimeout = Text(idle);
                    });
            });
        } else if (name == "Actions") {
            Children(section, [&](xmlNodePtr exec, const std::string&) {
                Children(exec, [&](xmlNodePtr node, const std::string& field) {
                    if (field == "Command") definition.path = Text(node);
                    if (field == "Arguments") definition.arguments = Text(node);
                    if (field == "WorkingDirectory") definition.workingDirectory = Text(node);
                });
            });
        }
    });
    xmlFreeDoc(document);
    return true;
}

}  // namespace Platform::TaskStoreDetail
