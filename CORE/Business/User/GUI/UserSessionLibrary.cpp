// The executable's side of DialogRequests.h and GuiApplication.h, built without wxWidgets' GUI
// headers: each call goes to the user-session library (UserSessionLibrary.h), which is loaded
// the first time a user-session process with a display asks whether it can show windows.
// Until then, and for good when it cannot be loaded, the process has no windowing toolkit: no
// main frame can be made, no dialog shown, and no toolkit event arrives.
#include "CORE/Business/User/GUI/UserSessionLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <wx/app.h>

#include "CORE/Business/User/GUI/GuiApplication.h"

namespace Orvena::CORE {

namespace {

// Set once, by the thread that starts the user-session application; read from any thread.
std::atomic<const UserSessionLibrary::Entries*> g_entries{nullptr};

std::filesystem::path LibraryPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path() : self.parent_path()) / UserSessionLibrary::kFileName;
}

// The library's table, loading the library on first use; null with the reason in `whyNot`
// when it cannot be loaded. The library stays loaded for the life of the process: the toolkit
// it brings cannot be taken down again.
const UserSessionLibrary::Entries* Load(std::string& whyNot) {
    if (const auto* entries = g_entries.load()) return entries;
    const std::filesystem::path path = LibraryPath();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        whyNot = "the user-session library cannot be loaded: " + std::string(error != nullptr ? error : path.string());
        return nullptr;
    }
    const auto entry = reinterpret_cast<UserSessionLibrary::EntryPoint>(::dlsym(library, UserSessionLibrary::kEntryName));
    const UserSessionLibrary::Entries* entries = entry != nullptr ? entry(UserSessionLibrary::kInterfaceVersion) : nullptr;
    if (entries == nullptr) {
        whyNot = "the user-session library " + path.string() + " does not belong to this program";
        return nullptr;
    }
    g_entries.store(entries);
    return entries;
}

const UserSessionLibrary::Entries& Loaded() {
    std::string whyNot;
    const auto* entries = Load(whyNot);
    if (entries == nullptr) throw std::runtime_error("No graphical application: " + whyNot);
    return *entries;
}

// The dialogs' calls come only after a main frame or a queued call found the library loaded.
const UserSessionLibrary::Entries& ForDialog() {
    const auto* entries = g_entries.load();
    if (entries == nullptr) throw std::runtime_error("No graphical application to show the dialog on");
    return *entries;
}

}  // namespace

std::string WhyNoDisplay() {
    // Without a display the library is not loaded at all.
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "DISPLAY is not set";
    std::string whyNot;
    const auto* entries = Load(whyNot);
    return entries != nullptr ? entries->whyNoDisplay() : whyNot;
}

void InstallGuiApplication(wxAppConsole& owner) { Loaded().installGuiApplication(owner); }

std::optional<int> EndOfSessionEventType() {
    const auto* entries = g_entries.load();
    return entries != nullptr ? std::optional<int>(entries->endOfSessionEventType) : std::nullopt;
}

std::optional<int> CloseCommandEventType() {
    const auto* entries = g_entries.load();
    return entries != nullptr ? std::optional<int>(entries->closeCommandEventType) : std::nullopt;
}

MainFrame::MainFrame() {
    const auto* entries = g_entries.load();
    if (entries == nullptr) throw std::runtime_error("No graphical application to own the main frame");
    _window = entries->newMainFrame();
}

// The window's owner in the library takes the frame down (on the GUI thread) with the last
// reference.
MainFrame::~MainFrame() = default;

bool CallAfterOnGuiThread(std::function<void()> work) {
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr) return false;
    app->CallAfter(std::move(work));
    return true;
}

int ShowMessageDialog(const MainFrame* parent, const std::wstring& message) {
    return ForDialog().showMessageDialog(parent, message);
}

int ShowRemoteControlDialog(const MainFrame* parent) { return ForDialog().showRemoteControlDialog(parent); }

int ShowQuestionDialog(const MainFrame* parent) { return ForDialog().showQuestionDialog(parent); }

int ShowSurveyDialog(const MainFrame* parent) { return ForDialog().showSurveyDialog(parent); }

}  // namespace Orvena::CORE
