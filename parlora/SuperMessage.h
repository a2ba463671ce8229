// The task dialog of the prompt program and of the uninstaller: a title, an icon, a main
// instruction, a content text, a row of command buttons and a callback that sees the dialog's
// life.
//
//   show(description, pressed) -> 0 and the id of the button that closed the dialog, or a
//                                  negative failure code (pressed untouched)
//   closing without a button    -> only with allowCancellation (Escape, the window's close box):
//                                  pressed = S_ID_CANCEL
//   callback(window, notification, wParam, link) -> for S_BUTTON_CLICKED non-zero keeps the
//                                  dialog open; otherwise ignored
//     S_CREATED                    once, before the dialog is first shown
//     S_TIMER                      with callbackTimer, about every 200 ms; wParam = milliseconds
//                                  since the dialog appeared
//     S_HYPERLINK_CLICKED          with enableHyperlinks; link = the <a href="..."> of the content
//     S_BUTTON_CLICKED             wParam = the button's id
//   A disabled button cannot be pressed, nor be the one Enter presses.
//
// The description carries no toolkit type: the window that shows it is ui/SuperMessageDialog,
// reached by the prompts through UIDesktop::taskDialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SuperMessage {
public:
    static constexpr int S_ID_OK = 1;
    static constexpr int S_ID_CANCEL = 2;
    // The ids of the command buttons the prompts use.
    static constexpr int S_BUTTON_FIRST = 200;
    static constexpr int S_BUTTON_SECOND = 201;
    static constexpr int S_BUTTON_THIRD = 202;
    // A dialog that could not be shown (the failure code of the system's task dialog).
    static constexpr int32_t S_FAILED = static_cast<int32_t>(0x80004005u);

    enum Notification { S_CREATED, S_TIMER, S_HYPERLINK_CLICKED, S_BUTTON_CLICKED };
    enum Icon { S_ICON_NONE, S_ICON_INFORMATION, S_ICON_WARNING };

    // What a callback may do to the dialog it is called for.
    class Window {
    public:
        virtual ~Window() = default;
        virtual void enableButton(int id, bool enabled) = 0;
        virtual void setButtonText(int id, const std::string& text) = 0;
    };
    using Callback = std::function<int(Window& window, Notification notification, uint64_t wParam,
                                       const std::string& link)>;

    struct Button {
        int id;
        // "&" marks the mnemonic, as the toolkit writes it.
        std::string text;
    };

    struct Description {
        std::string windowTitle;
        std::string mainInstruction;
        // May carry <a href="...">text</a> links when enableHyperlinks is set.
        std::string content;
        Icon mainIcon = S_ICON_NONE;
        bool allowCancellation = false;
        bool callbackTimer = false;
        bool enableHyperlinks = false;
        std::vector<Button> buttons;
        // 0: the first button.
        int defaultButton = 0;
        Callback callback;
    };

    // The pieces of a content text: plain text and links, in order.
    struct Piece {
        std::string text;
        std::string link;  // empty for plain text
    };
    static std::vector<Piece> splitLinks(const std::string& content);
};
