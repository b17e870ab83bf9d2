#pragma once
// Trace listeners: where the events that pass a source's switch are written. A rolling UTF-8
// log file with size-based rollover and a bounded number of kept files, the event provider,
// or the console. Listeners are named and shared: the registry builds each listener of the
// configuration's "sharedListeners" once and hands the same object to every source that lists
// it, for as long as one of them holds it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceEvent.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore::IO {
class CFileStream;
}

namespace KVCore::Diagnostics {

class CTraceListener {
public:
    // A null name raises CArgumentNullException ("listenerName").
    explicit CTraceListener(CTextRef name);
    virtual ~CTraceListener();
    CTraceListener(const CTraceListener&) = delete;
    CTraceListener& operator=(const CTraceListener&) = delete;

    // Releases the output for good.
    virtual void Close() = 0;
    virtual void TraceEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind,
                            std::int32_t id, std::wstring_view message);
    // Renders the event with the listener's formatter and writes the line.
    virtual void WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind,
                            std::int32_t id, std::wstring_view message) = 0;

    const std::wstring& GetName() const { return m_name; }

private:
    std::wstring m_name;
};

// Type "FileLog". The file is opened on the first event: appended to, and started with the
// UTF-8 byte-order mark when empty. Each event is one line ending in CR LF. Before a write
// finds the file at or above its maximum size, the file becomes archive ".1" (older archives
// move up by one, those beyond the kept number are deleted) and a new file is started. A file
// that cannot be opened or rolled over, or a line that cannot be written, disables the
// listener: later events are dropped. A failed write is reported once on standard error.
class CLogWriterTraceListener final : public CTraceListener {
public:
    // The file name is initializeData after token substitution (ParseFileName); null gives the
    // empty name, with which nothing is written. The maximum size must be positive or -1 (no
    // limit), else CArgumentOutOfRangeException ("maximumFileSizem"); the number of files must
    // not be 0, else CArgumentOutOfRangeException ("maximumNumberOfFiles").
    CLogWriterTraceListener(CTextRef initializeData, CTextRef name, std::int64_t maximumFileSize,
                            std::uint32_t maximumNumberOfFiles);
    ~CLogWriterTraceListener() override;

    void Close() override;
    void WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind, std::int32_t id,
                    std::wstring_view message) override;

    // Replaces each |NAME| token: LOGDIRECTORY by the expanded log directory of the
    // "kv.diagnostics" section, USERNAME (any case) by "account@domain" of the process's user,
    // any other name by that environment variable. An undefined variable raises
    // CArgumentException ("fileName") "Invalid token '%s' in file name '%s'."; tokens that keep
    // expanding raise CArgumentException ("fileName") too.
    static std::wstring ParseFileName(CTextRef fileName);

    // The file the listener writes; empty once disabled.
    std::wstring GetFileName();

private:
    bool EnsureOpen();
    bool Open();
    bool RollsOverBefore(std::int64_t length) const;
    bool EnforceRetentionPolicy();
    void CloseFile();
    void Disable();

    // Shared while a line is written, exclusive while the file is opened, rolled over or closed.
    std::shared_mutex m_lock;
    std::int64_t m_maximumFileSize;
    std::uint32_t m_maximumNumberOfFiles;
    std::wstring m_fileName;
    // The file as opened by name: it holds the file's sharing (others may read it, not write it)
    // for as long as the listener writes it.
    std::unique_ptr<IO::CFileStream> m_file;
    // A descriptor of the same file opened for appending, through which the lines are written:
    // each line is one append that the kernel neither splits nor interleaves with another, so
    // lines from several threads need no lock of ours around their writes.
    int m_appendFd = -1;
    // How often a file was opened or given up; tells a writer whether the file it found full or
    // failing is still the current one.
    std::uint64_t m_opened = 0;
    // The file's length with the lines whose writes have begun, kept here: writes only append,
    // and asking the file costs a system call per line.
    std::atomic<std::int64_t> m_length{0};
    CTraceFormatter m_formatter;
};

// Type "EventProvider": initializeData is the provider's GUID; each line is one string event
// of level 0 and keyword 0.
class CEventProviderTraceListener final : public CTraceListener {
public:
    // A text that is not a GUID raises the parser's exception; a failed registration
    // KVWin32::CWin32Exception with its status.
    CEventProviderTraceListener(CTextRef initializeData, CTextRef name);
    ~CEventProviderTraceListener() override;

    void Close() override;
    void WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind, std::int32_t id,
                    std::wstring_view message) override;

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};

// Any other type: each line to the process's standard output, flushed.
class CConsoleTraceListener final : public CTraceListener {
public:
    explicit CConsoleTraceListener(CTextRef name);
    void Close() override {}
    void WriteEvent(const CTraceEventInfo& event, std::wstring_view sourceName, TraceEventKind kind, std::int32_t id,
                    std::wstring_view message) override;

private:
    CTraceFormatter m_formatter;
};

// Names a shared listener, telling the lookup by name apart from the lookup by file.
struct ListenerName {
    CTextRef value;
};

class CTraceListenerManager {
public:
    // The shared listener of that name, built from "sharedListeners" when no live one exists.
    // A null name raises CArgumentNullException ("listenerName"); a name the section lacks
    // CConfigurationException "Trace listener '%s' cannot be found in shared listeners
    // collection".
    static std::shared_ptr<CTraceListener> GetTraceListener(ListenerName listenerName);
    // The program's own file listener "KVDeploy": the live one whatever its file, else the
    // shared listener "KVDeploy" of the ".config" when it defines one, else a new "FileLog"
    // listener on initializeData, 5,242,880 bytes and 2 files. A null argument raises
    // CArgumentNullException ("initializeData").
    static std::shared_ptr<CTraceListener> GetTraceListener(CTextRef initializeData);
    // A new listener from its "sharedListeners" entry.
    static std::shared_ptr<CTraceListener> CreateTraceListener(CTextRef listenerName);
    // The listener of a type: "FileLog", "EventProvider" (exact case), anything else the console.
    static std::shared_ptr<CTraceListener> CreateListener(CTextRef name, const std::wstring& type,
                                                          CTextRef initializeData, std::int64_t maximumFileSize,
                                                          std::uint32_t maximumNumberOfFiles);
};

}  // namespace KVCore::Diagnostics
