#pragma once
// The language of the user's dialogs and the texts each language shows. No wxWidgets header
// here: the user actions include it from outside the GUI build.
#include <array>
#include <string>

namespace Orvena::CORE {

enum UiLanguage : int {
    Spanish = 0,
    English = 1,
    Portuguese = 2,
};

// Thirteen texts by index (0 and 7 are empty in every language): titles, lines and button
// labels of the four dialogs.
inline constexpr std::size_t kDialogTextCount = 13;
using DialogTexts = std::array<std::wstring, kDialogTextCount>;

// The dialogs' language for the system's language, asked anew at every call: English and
// Portuguese where the system speaks them, Spanish for every other language.
int GetUiLanguage();

// The English column for 1, the Portuguese column for 2, the Spanish column for anything else.
DialogTexts GetDialogTexts(int language);

}  // namespace Orvena::CORE
