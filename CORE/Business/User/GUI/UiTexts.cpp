/*
 * Chooses the dialogs' language from the system's and hands out that language's texts.
 * GetUiLanguage gives a number, and GetDialogTexts turns it into a column and widens each entry.
 * The dialogs pick their texts by position, so an entry has to mean the same in all three columns.
 */
#include "CORE/Business/User/GUI/UiTexts.h"

#include <wx/intl.h>
#include <wx/string.h>

namespace Orvena::CORE {

namespace {

// The texts are kept as UTF-8, as they are typed here, and widened at use.
using TextColumn = std::array<const char*, kDialogTextCount>;

// Entries 1 to 3 belong to the remote-control dialog, 6 and 8 to the message dialog, 9 and 10 to
// the question and 11 and 12 to the survey. A column with too few entries still compiles and ends
// in null pointers, so a new text has to go into every column at the same index.
constexpr TextColumn kEnglish = {
    "",
    "Remote Control Connection",
    "There is a request for a remote connection.",
    "Please confirm to allow the remote connection to start.",
    "Cancel",
    "Accept",
    "Information",
    "",
    "OK",
    "Confirmation",
    "A new update has been installed that requires restarting the device.\nWould you like to restart now?",
    "Survey",
    "A survey is available.\nWould you like to complete it now?",
};

// Also the column for any language number other than English or Portuguese.
constexpr TextColumn kSpanish = {
    "",
    "Conexión de Control Remoto",
    "Hay una solicitud de conexión remota.",
    "Confirma para permitir que la conexión remota se inicie.",
    "CANCELAR",
    "ACEPTAR",
    "Información",
    "",
    "OK",
    "Confirmación",
    "Se ha instalado una nueva actualización que requiere reiniciar el dispositivo.\n¿Desea reiniciar ahora?",
    "Encuesta",
    "Hay una encuesta disponible.\n¿Desea completarla ahora?",
};

constexpr TextColumn kPortuguese = {
    "",
    "Conexão de Controle Remoto",
    "Há uma solicitação de conexão remota.",
    "Confirme para permitir que a conexão remota seja iniciada.",
    "Cancelar",
    "Aceitar",
    "Informação",
    "",
    "OK",
    "Confirmação",
    "Uma nova atualização foi instalada e requer a reinicialização do dispositivo.\nDeseja reiniciar agora?",
    "Pesquisa",
    "Uma pesquisa está disponível.\nDeseja respondê-la agora?",
};

}  // namespace

int GetUiLanguage() {
    // By name, not by number: the numbering of wxWidgets' languages changes between releases.
    switch (wxLocale::GetSystemLanguage()) {
        case wxLANGUAGE_ENGLISH:
        case wxLANGUAGE_ENGLISH_UK:
        case wxLANGUAGE_ENGLISH_US:
        case wxLANGUAGE_ENGLISH_CANADA:
            return English;
        case wxLANGUAGE_PORTUGUESE:
        case wxLANGUAGE_PORTUGUESE_BRAZILIAN:
        // Portugal's Portuguese had the plain Portuguese entry before wxWidgets 3.2 gave it one
        // of its own.
        case wxLANGUAGE_PORTUGUESE_PORTUGAL:
            return Portuguese;
        default:
            // A system language that wxWidgets cannot determine comes as wxLANGUAGE_UNKNOWN and
            // ends here too.
            return Spanish;
    }
}

DialogTexts GetDialogTexts(int language) {
    const TextColumn& column = language == English ? kEnglish : language == Portuguese ? kPortuguese : kSpanish;
    DialogTexts texts;
    // FromUTF8 is needed because the columns hold bytes, not characters: "Informação" is 12 bytes
    // there and 10 wide characters afterwards. Bytes that are not valid UTF-8 would give an empty
    // text, so the source has to stay saved as UTF-8.
    for (std::size_t i = 0; i < kDialogTextCount; ++i) texts[i] = wxString::FromUTF8(column[i]).ToStdWstring();
    return texts;
}

}  // namespace Orvena::CORE
