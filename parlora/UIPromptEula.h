// The licence agreement prompt ("e"): the extended licence in the user's language, Accept or
// Decline, then OK. Accepting records the acceptance (accepteula.txt) and switches uploads on
// (user.dat); the answer is {"success":b,"accepted":b,"message":s}.
//
// UIPromptEulaDlg is the dialog's model; ui/UIPromptEulaView shows it with these ids:
//   1003 heading (text 90)    1008 message (text 141)    1007 the licence document, read only
//   1009 "Accept Uploads"     1010 "Decline Uploads"     1 OK (text 135), usable once a choice
//   is made
// The documents are files of the install folder named by type: "<type>.html".
#pragma once

#include <string>

class UIDesktop;
struct UIPromptRun;

class UIPromptEulaDlg {
public:
    static constexpr int S_ID_OK = 1;
    static constexpr int S_ID_HEADING = 1003;
    static constexpr int S_ID_LICENCE_TEXT = 1007;
    static constexpr int S_ID_MESSAGE = 1008;
    static constexpr int S_ID_ACCEPT = 1009;
    static constexpr int S_ID_DECLINE = 1010;

    struct Document {
        const char* code;  // entry 159 of a language's row
        const char* type;
        int id;
    };
    // The document of a language code; English for a code without one.
    static const Document& documentFor(const std::string& code);

    explicit UIPromptEulaDlg(const std::string& installFolder);

    std::string caption() const;
    std::string heading() const;
    std::string message() const;
    std::string acceptText() const;
    std::string declineText() const;
    std::string okText() const;
    // The document of the user's language: its path in the install folder.
    const Document& document() const;
    std::string documentPath() const;

    // What the radios show; OK is usable when either is checked.
    void updateOkButton(bool acceptChecked, bool declineChecked);
    bool okEnabled() const { return m_okEnabled; }
    void onOkClicked(bool acceptChecked) { m_accepted = acceptChecked; }
    bool accepted() const { return m_accepted; }

private:
    std::string m_installFolder;
    bool m_okEnabled = false;
    bool m_accepted = false;
};

// The JSON answer of "e" and "u".
std::string UIPromptAnswer(bool success, bool accepted, const std::string& message);

std::string promptEULA(UIDesktop& desktop, const std::string& installFolder);
std::string promptEULA(UIPromptRun& run);
