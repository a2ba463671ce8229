/*
 * Runs the licence prompt: it hands UIPromptEulaDlg to the desktop as the dialog's model, gets a
 * button id back, reads the choice from the model and turns both into a JSON answer. An acceptance
 * is recorded first and uploads are switched on after it, so uploads stay untouched when the
 * acceptance could not be written. The document shown follows the user's language, with English as
 * the fallback.
 */
#include "UIPromptEula.h"

#include "DWJson.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "UIDesktop.h"
#include "UIPromptRun.h"
#include "UIText.h"
#include "zv.h"
#include "zv_internal.h"

namespace {

const UIPromptEulaDlg::Document S_DOCUMENTS[] = {
    {"csy", "EULA_FILE_CSY", 107}, {"dan", "EULA_FILE_DAN", 108}, {"nld", "EULA_FILE_NLD", 109},
    {"enu", "EULA_FILE_ENU", 110}, {"fin", "EULA_FILE_FIN", 111}, {"fra", "EULA_FILE_FRA", 112},
    {"deu", "EULA_FILE_DEU", 113}, {"ita", "EULA_FILE_ITA", 114}, {"jpn", "EULA_FILE_JPN", 115},
    {"kor", "EULA_FILE_KOR", 116}, {"nor", "EULA_FILE_NOR", 117}, {"plk", "EULA_FILE_PLK", 118},
    {"ptb", "EULA_FILE_PTB", 119}, {"ptg", "EULA_FILE_PTG", 120}, {"rus", "EULA_FILE_RUS", 121},
    {"chs", "EULA_FILE_CHS", 122}, {"esp", "EULA_FILE_ESP", 123}, {"sve", "EULA_FILE_SVE", 124},
    {"cht", "EULA_FILE_CHT", 125}, {"trk", "EULA_FILE_TRK", 126},
};
// Index of the "enu" row above, counted from 0 (csy 0, dan 1, nld 2, enu 3); a row inserted before
// it must move this number too.
constexpr size_t S_ENGLISH = 3;

const int32_t S_EULA_CUSTOMER = 78333;
const char* const S_EULA_VERSION = "ZorvanPromptEULA20110214";

std::string lastErrorText() {
    return zv_errorToString(zv_getLastError());
}

}  // namespace

const UIPromptEulaDlg::Document& UIPromptEulaDlg::documentFor(const std::string& code) {
    for (const Document& document : S_DOCUMENTS)
        if (code == document.code) return document;
    // Reached for an empty or unknown code, and for one in another case such as "ENU", since the
    // match is exact.
    return S_DOCUMENTS[S_ENGLISH];
}

UIPromptEulaDlg::UIPromptEulaDlg(const std::string& installFolder)
    : m_installFolder(installFolder) {}

std::string UIPromptEulaDlg::caption() const {
    return UIText(3);
}
std::string UIPromptEulaDlg::heading() const {
    return UIText(90);
}
std::string UIPromptEulaDlg::message() const {
    return UITextWith(141, "\n\n");
}
std::string UIPromptEulaDlg::acceptText() const {
    return UIText(1);
}
std::string UIPromptEulaDlg::declineText() const {
    return UIText(79);
}
std::string UIPromptEulaDlg::okText() const {
    return UIText(135);
}

const UIPromptEulaDlg::Document& UIPromptEulaDlg::document() const {
    return documentFor(DWGetLocalizedString(DWText::S_LANGUAGE_CODE));
}

// With the code "deu" this gives "<install folder>/EULA_FILE_DEU.html".
std::string UIPromptEulaDlg::documentPath() const {
    return m_installFolder + "/" + document().type + ".html";
}

// Recomputed from both radios on each call, so OK becomes unusable again if neither is checked.
void UIPromptEulaDlg::updateOkButton(bool acceptChecked, bool declineChecked) {
    m_okEnabled = acceptChecked || declineChecked;
}

std::string UIPromptAnswer(bool success, bool accepted, const std::string& message) {
    DWJsonObject answer;
    answer.replace("success", new DWJsonBool(success));
    answer.replace("accepted", new DWJsonBool(accepted));
    answer.replace("message", new DWJsonString(message));
    return answer.serialize(-1);
}

std::string promptEULA(UIDesktop& desktop, const std::string& installFolder) {
    UIPromptEulaDlg dialog(installFolder);
    const int result = desktop.licenceDialog(dialog);
    bool failed = result == -1 || result == UIDesktop::S_ID_ABORT;
    std::string message = failed ? "Internal error opening prompt dialog" : "Success";
    // OK is usable for either choice, so the button alone does not mean consent: OK with Decline
    // checked answers success true, accepted false, "Success".
    const bool accepted = result == UIDesktop::S_ID_OK && dialog.accepted();
    if (accepted) {
        if (zv_acceptEULA(S_EULA_CUSTOMER, S_EULA_VERSION, 0) != 0) {
            failed = true;
            message = lastErrorText();
            DW_LOG_WARN(DWLogCh::DW, "Failed to write accepteula file: " + message);
        } else if (zv_enableUploads() != 0) {
            // The acceptance is already recorded here, so the answer is success false but accepted
            // true, with the library's error text as its message.
            failed = true;
            message = lastErrorText();
            DW_LOG_WARN(DWLogCh::DW,
                        "Failed to write user settings file to enable uploads: " + message);
        }
    }
    return UIPromptAnswer(!failed, accepted, message);
}

std::string promptEULA(UIPromptRun& run) {
    std::string folder;
    _zv_installPath(folder);
    return promptEULA(run.desktop, folder);
}
