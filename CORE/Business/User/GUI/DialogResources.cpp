/*
 * Finds the resource folder beside the executable and turns logical units into pixels, with a
 * scale that tests can replace for the whole process through one atomic value.
 */
#include "CORE/Business/User/GUI/DialogResources.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/window.h>

namespace Orvena::CORE {

namespace {
// Zero: no override.
std::atomic<double> g_scaleOverride{0.0};
}  // namespace

std::string ResourceFolder() {
    const wxFileName executable(wxStandardPaths::Get().GetExecutablePath());
    const wxString folder = executable.GetPath(wxPATH_GET_VOLUME) + "/resources/";
    // Narrowed through the C library's multibyte conversion, in the process's locale.
    const std::wstring wide = folder.ToStdWstring();
    // Room for the longest encoding of each character plus the terminator: 20 characters at 6
    // bytes each give 121.
    std::vector<char> narrow(wide.size() * MB_CUR_MAX + 1);
    const std::size_t length = std::wcstombs(narrow.data(), wide.c_str(), narrow.size());
    if (length == static_cast<std::size_t>(-1)) return folder.utf8_string();
    return std::string(narrow.data(), length);
}

double ContentScaleOf(const wxWindow& window) {
    const double overridden = g_scaleOverride.load();
    return overridden > 0.0 ? overridden : window.GetContentScaleFactor();
}

// Truncates, so 110 units at 1.25 give 137 pixels, not 138.
int Scaled(double units, double scale) { return static_cast<int>(units * scale); }

// An empty value brings back the window's own factor.
void OverrideContentScaleForTesting(std::optional<double> scale) { g_scaleOverride.store(scale.value_or(0.0)); }

}  // namespace Orvena::CORE
