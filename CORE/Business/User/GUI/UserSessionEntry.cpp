// The user-session library's one export (see UserSessionLibrary.h). Everything else in the
// library is built with hidden visibility: its calls stay inside it, although the executable
// that loads it defines the same names as forwarders to this table.
#include <memory>
#include <type_traits>

#include "CORE/Business/User/GUI/DialogRequests.h"
#include "CORE/Business/User/GUI/GuiApplication.h"
#include "CORE/Business/User/GUI/UserSessionLibrary.h"

namespace {

using Orvena::CORE::MainFrame;
namespace Library = Orvena::CORE::UserSessionLibrary;

std::shared_ptr<MainFrame::Window> NewMainFrame() {
    auto frame = std::make_shared<MainFrame>();
    MainFrame::Window* window = frame->Get();
    return std::shared_ptr<MainFrame::Window>(std::move(frame), window);
}

const Library::Entries& Table() {
    static const Library::Entries entries{
        &Orvena::CORE::WhyNoDisplay,
        &Orvena::CORE::InstallGuiApplication,
        &NewMainFrame,
        &Orvena::CORE::ShowMessageDialog,
        &Orvena::CORE::ShowRemoteControlDialog,
        &Orvena::CORE::ShowQuestionDialog,
        &Orvena::CORE::ShowSurveyDialog,
        *Orvena::CORE::EndOfSessionEventType(),
        *Orvena::CORE::CloseCommandEventType(),
    };
    return entries;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const Library::Entries* OrvenaUserSessionEntry(int version) {
    return version == Library::kInterfaceVersion ? &Table() : nullptr;
}

static_assert(std::is_same_v<decltype(&OrvenaUserSessionEntry), Library::EntryPoint>,
              "the loader calls the entry point through UserSessionLibrary::EntryPoint");
