#pragma once
// The fonts that travel with the agent, registered with wxWidgets before a dialog is built.
#include <string>

namespace Orvena::CORE {

// Registers the four font files of "resources/fonts/" beside the program, in a fixed order,
// stopping at the first that fails; true when all four were registered.
bool LoadFonts();

// The same for the files in `folder` (ending in a separator).
bool LoadFontsFrom(const std::string& folder);

// Registers `folder` + `file`; a missing file, one that is not a regular file, or one that
// wxWidgets refuses is logged as an error and gives false.
bool LoadFont(const std::string& folder, const std::string& file);

}  // namespace Orvena::CORE
