/*
 * Registers the dialogs' font files with wxWidgets as private fonts, usable by this process
 * without being installed. LoadFonts supplies the folder, LoadFontsFrom walks the list, and
 * LoadFont checks and registers one file.
 */
#include "CORE/Business/User/GUI/Fonts.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <wx/font.h>
#include <wx/log.h>

#include "Base/Common/LogMessage.h"
#include "CORE/Business/User/GUI/DialogResources.h"

namespace Orvena::CORE {

namespace {

constexpr std::array<const char*, 4> kFontFiles = {
    "Lederman-Medium.ttf",
    "Lederman-Regular.ttf",
    "Lato-Bold.ttf",
    "Lato-Regular.ttf",
};

}  // namespace

bool LoadFonts() { return LoadFontsFrom(ResourceFolder() + "fonts/"); }

bool LoadFontsFrom(const std::string& folder) {
    for (const char* file : kFontFiles) {
        // Fonts registered before the failure stay registered; nothing is rolled back.
        if (!LoadFont(folder, file)) return false;
    }
    return true;
}

bool LoadFont(const std::string& folder, const std::string& file) {
    // The path join adds a separator only where `folder` lacks one.
    const std::string path = (std::filesystem::path(folder) / file).string();
    std::error_code error;
    // The overload with an error code does not throw on a failed lookup, such as a folder that may
    // not be searched; that ends in the branch below like a missing file. Links are followed, so a
    // link to a regular file is accepted.
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        LOG_ERR("Font file does NOT exist: " + path);
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        LOG_ERR("Font path is not a regular file: " + path);
        return false;
    }
    bool added = false;
    {
        // wxWidgets would otherwise put its own complaint in front of the user.
        wxLogNull quiet;
        added = wxFont::AddPrivateFont(wxString::FromUTF8(path));
    }
    if (!added) {
        LOG_ERR("wxWidgets failed to load font: " + path);
        return false;
    }
    LOG_DBG("Font loaded successfully: " + path);
    return true;
}

}  // namespace Orvena::CORE
