#pragma once
// A loaded module (program or library): its handle, whether this object loaded it (and so
// frees it), its exports and the version of its file.
#include <string>

#include "NativeFramework/KVCore/KVCore/Version.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/Process/Modules.h"

namespace KVWin32 {

class CPEModule {
public:
    enum class LoadMode {
        LoadFile,       // load the library file; this object frees it
        AlreadyLoaded,  // take a module the process already has loaded by its name; never freed
    };

    // The process's own executable (borrowed).
    CPEModule();
    ~CPEModule();
    CPEModule(const CPEModule&) = delete;
    CPEModule& operator=(const CPEModule&) = delete;
    CPEModule(CPEModule&& other) noexcept;
    CPEModule& operator=(CPEModule&& other) noexcept;

    // Frees an owned module first. A failure (or an absent name) throws CWin32Exception with
    // the loader's error and the name as message.
    void Load(const wchar_t* name, LoadMode mode = LoadMode::LoadFile);
    // The export's address, or null when the module has none. Without a module:
    // CInvalidOperationException.
    void* GetProcAddress(const char* exportName) const;
    // The version of the module's file; false without version resource.
    bool GetVersion(KVCore::CVersion& version) const;
    Platform::HMODULE GetHandle() const { return m_module; }
    bool IsBorrowed() const { return m_borrowed; }

    // The version of a file's version resource: major and minor from the high double word of
    // the file version, build and revision from its low one; false without version resource.
    static bool GetVersion(const wchar_t* filePath, KVCore::CVersion& version);
    // The full path of a module, or of the executable for null.
    static std::wstring GetModuleFileNameW(Platform::HMODULE module = nullptr);
    // The full program path of a process, or of this one for null.
    static std::wstring GetProcessImageName(Platform::HANDLE process = nullptr);

private:
    void Free() noexcept;

    Platform::HMODULE m_module = nullptr;
    bool m_borrowed = true;
};

}  // namespace KVWin32
