#pragma once
// Where the dialogs find their data files, and the display scale they are drawn at.
#include <optional>
#include <string>

class wxWindow;

namespace Orvena::CORE {

// "<the program's folder>/resources/", as narrow text.
std::string ResourceFolder();

// The window's content scale factor; sizes in logical units are multiplied by it.
double ContentScaleOf(const wxWindow& window);

// `units` × `scale`, truncated to whole pixels.
int Scaled(double units, double scale);

// GTK reports only whole scale factors; tests of fractional ones set the factor here, and
// std::nullopt gives the display's own back.
void OverrideContentScaleForTesting(std::optional<double> scale);

}  // namespace Orvena::CORE
